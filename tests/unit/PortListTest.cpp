// Port strings: parsing, pairing and formatting.
#include "TestRoot.hpp"

#include "lumoportmap/PortList.h"

#include <list>
#include <vector>

using lumotest::RootTest;

namespace {

// Turns the list into a vector, so the expected ports can be written as vectors and compared in
// order, repeats included.
std::vector<int> Parse(const char *text)
{
    std::list<int> ports{-7};  // a failed parse must leave this marker alone
    EXPECT_EQ(0, ParsePorts(ports, text));
    return std::vector<int>(ports.begin(), ports.end());
}

// Gives the text that ToPorts writes, or "<failed>" when it returns nonzero. The marker keeps a
// failure apart from the empty text, which is the valid result for an empty list.
std::string Format(const std::list<int> &ports, int size = 1024)
{
    // The fill is not zero, so the terminating zero has to come from ToPorts; a missing one would
    // show as X characters after the text.
    std::vector<char> out(static_cast<size_t>(size), 'X');
    if (ToPorts(out.data(), size, ports) != 0)
        return "<failed>";
    return out.data();
}

}  // namespace

class PortListTest : public RootTest {};

TEST_F(PortListTest, ParsesItemsInOrder)
{
    struct Case {
        const char *text;
        std::vector<int> ports;
    };
    // A range may count down, and the order is kept: "500-498" gives 500, 499, 498. Repeats stay,
    // empty items between commas are skipped, spaces around items are ignored, and so is what
    // follows the digits in "22x".
    const Case cases[] = {
        {"80,81,82", {80, 81, 82}},
        {"80-82", {80, 81, 82}},
        {"500-498", {500, 499, 498}},
        {"7-7", {7}},
        {"80,80", {80, 80}},
        {",,80,", {80}},
        {" 443, 80 ", {443, 80}},
        {"22x", {22}},
        {"1,65535", {1, 65535}},
        {"80, 443-445, 8080", {80, 443, 444, 445, 8080}},
    };
    // Parse starts with -7 in the list, so equality also shows that a successful parse replaces
    // the old content instead of adding to it.
    for (const Case &c : cases)
        EXPECT_EQ(c.ports, Parse(c.text)) << c.text;
}

TEST_F(PortListTest, BadTextsFailWithTheirMessage)
{
    struct Case {
        const char *text;
        const char *message;
    };
    // The message quotes the item at fault, not the whole text: "80,65536" names only 65536. A
    // range without an end reads its end as 0, hence [80-0]. In "80-4294967377" the end is 2^32 +
    // 81, which cut to 32 bits would pass as the valid range 80-81.
    const Case cases[] = {
        {"", "invalid port format"},
        {",", "invalid port format"},
        {"80-", "invalid port range [80-0]"},
        {"0-5", "invalid port range [0-5]"},
        {"1-65536", "invalid port range [1-65536]"},
        {"abc", "invalid port no [abc]"},
        {"0", "invalid port no [0]"},
        {"80,65536", "invalid port no [65536]"},
        // Numbers beyond an int must not wrap into a port (4294967376 is 2^32 + 80).
        {"4294967376", "invalid port no [4294967376]"},
        {"99999999999999999999999", "invalid port no [99999999999999999999999]"},
        {"4294967376-4294967378", "invalid port range [4294967376-4294967378]"},
        {"80-4294967377", "invalid port range [80-4294967377]"},
        {"2147483728-80", "invalid port range [2147483728-80]"},
    };
    for (const Case &c : cases) {
        // Some cases expect the same message, so one left over from the previous case would hide
        // that this case logged nothing.
        root.ClearLog();
        EXPECT_EQ(-1, LumoParsePorts(nullptr, 0, c.text)) << c.text;
        EXPECT_TRUE(root.Logged(c.message)) << c.text;
        EXPECT_EQ(std::vector<int>{-7}, Parse(c.text)) << "list must be left unchanged: " << c.text;
    }
    EXPECT_EQ(-1, LumoParsePorts(nullptr, 0, nullptr));
    EXPECT_TRUE(root.Logged("Bad parameter, NULL == szPort"));
}

TEST_F(PortListTest, ArrayFormStopsAtCapacity)
{
    // There is room for two of the three ports. 80 and 81 are stored before 82 is refused, so a
    // failed call can leave the array partly filled.
    int ports[2] = {0, 0};
    EXPECT_EQ(-1, LumoParsePorts(ports, 2, "80-82"));
    EXPECT_EQ(80, ports[0]);
    EXPECT_EQ(81, ports[1]);
    EXPECT_TRUE(root.Logged("out of rgPorts size cPorts=2"));
    EXPECT_TRUE(root.Logged("AppendPort(80-82, 82) failed"));

    int *alloc = nullptr;
    // The allocation returns the number of ports, which is the capacity the next call needs. Both
    // are ASSERTs because alloc[2] is read afterwards.
    ASSERT_EQ(3, LumoAllocPortsArray(&alloc, "80-82"));
    ASSERT_EQ(3, LumoParsePorts(alloc, 3, "80-82"));
    EXPECT_EQ(82, alloc[2]);
    LumoFreePortsArray(alloc);
    EXPECT_EQ(-1, LumoAllocPortsArray(nullptr, "80"));
    EXPECT_EQ(-1, LumoAllocPortsArray(&alloc, nullptr));
    EXPECT_EQ(-1, LumoAllocPortsArray(&alloc, "x"));
    EXPECT_TRUE(root.Logged("CountPorts(x) failed, nPorts=-1"));
}

TEST_F(PortListTest, FormatsShortestText)
{
    struct Case {
        std::list<int> ports;
        const char *text;
    };
    // A run needs steps of one in a single direction, and two ports are enough ("82-83"). A turn
    // ends it: 5, 4, 3, 4 gives "5-3, 4". A repeat is a step of zero, so 80, 80 stays two items.
    const Case cases[] = {
        {{80, 81, 82}, "80-82"},
        {{82, 81, 80}, "82-80"},
        {{80, 82, 83, 90}, "80, 82-83, 90"},
        {{80, 80}, "80, 80"},
        {{80, 81, 80}, "80-81, 80"},
        {{5, 4, 3, 4}, "5-3, 4"},
        {{}, ""},
        {{5}, "5"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, Format(c.ports));
    EXPECT_EQ("80-82", Format({80, 81, 82}, 6));  // exactly fits, the terminating zero included
    // One invalid port fails the whole list, although 80 before it is valid.
    EXPECT_EQ("<failed>", Format({80, 0}));
    EXPECT_TRUE(root.Logged("LUMOPFIsValidPortNo(0) failed"));
}

TEST_F(PortListTest, FormattedTextsParseBack)
{
    // The lists mix rising and falling runs, since a range that lost its direction would read back
    // in another order. The second also ends at 65535, the highest port.
    for (std::list<int> ports : {std::list<int>{82, 81, 80}, std::list<int>{1, 2, 3, 10, 9, 65535},
                                std::list<int>{80, 81, 80, 79}}) {
        std::string text = Format(ports);
        std::vector<int> back = Parse(text.c_str());
        EXPECT_EQ(std::vector<int>(ports.begin(), ports.end()), back) << text;
    }
}

// A cut list would name other ports: "1000-1010" cut to "1000-10" reads back as 991 ports.
TEST_F(PortListTest, ListThatDoesNotFitFailsAndLeavesTheOutputAlone)
{
    std::list<int> ports;
    // Steps of two keep neighbours from joining into ranges. With ", " between them, the text
    // takes 170 * 5 digits and 169 * 2 separator characters: 850 + 338 = 1188.
    for (int port = 10000; port <= 10338; port += 2)  // 170 ports, 1019 characters
        ports.push_back(port);
    struct Case {
        std::list<int> ports;
        int size;
        const char *message;
    };
    // The second number in each message is the size less one, as the terminating zero needs a
    // place. "1000-1001, 1010" has 15 characters, and a buffer of 9 holds 8.
    const Case cases[] = {
        {ports, 1024, "the port list of 1188 characters does not fit in 1023"},
        {{80, 81, 82}, 5, "the port list of 5 characters does not fit in 4"},
        {{1000, 1001, 1010}, 9, "the port list of 15 characters does not fit in 8"},
    };
    for (const Case &c : cases) {
        root.ClearLog();
        std::vector<char> out(static_cast<size_t>(c.size), 'X');
        EXPECT_EQ(-1, ToPorts(out.data(), c.size, c.ports));
        // The whole buffer is compared, so even a single zero written at its start would be
        // noticed.
        EXPECT_EQ(std::string(static_cast<size_t>(c.size), 'X'), std::string(out.data(), out.size()));
        // Comparing the full log demands this one message and nothing else, which is why it was
        // cleared first.
        EXPECT_EQ((std::vector<std::string>{c.message}), root.LogMessages());
    }

    std::list<LUMO_ROUTER_PORT_PAIR> pairs;
    // Halving gives 5000, 5001 and so on up to 5169, an unbroken run that folds into the short
    // "5000-5169". The router ports stay 1188 characters long.
    for (int port : ports)
        pairs.push_back(LUMO_ROUTER_PORT_PAIR{port / 2, port});  // device side fits, router side not
    // Both buffers must keep their text though the device side alone would fit: neither may be
    // written until both are known to fit.
    char hosk[1024] = "untouched", router[1024] = "untouched";
    root.ClearLog();
    EXPECT_EQ(-1, ToPorts(hosk, sizeof(hosk), router, sizeof(router), pairs));
    EXPECT_STREQ("untouched", hosk);
    EXPECT_STREQ("untouched", router);
    EXPECT_TRUE(root.Logged("router port list of 1188 characters does not fit in 1023"));
}

TEST_F(PortListTest, PairingRefusesTextsThatDoNotParse)
{
    struct Case {
        const char *hosk;
        const char *router;
        const char *message;
    };
    // In the first case both texts are bad, and the message looked for is the one about the router
    // text.
    const Case cases[] = {
        {"abc", "0", "port list [0] cannot be read"},
        {"80", "abc", "port list [abc] cannot be read"},
        {"", "", "port list [] cannot be read"},
        {"4294967376", "80", "port list [4294967376] cannot be read"},
    };
    for (const Case &c : cases) {
        root.ClearLog();
        std::list<LUMO_ROUTER_PORT_PAIR> *pairs = nullptr;
        EXPECT_EQ(-1, ParsePorts(pairs, c.hosk, c.router)) << c.hosk << " / " << c.router;
        EXPECT_TRUE(root.Logged(c.message)) << c.hosk << " / " << c.router;
        // The call may have created a list even though it failed. Deleting a null pointer does
        // nothing, so this holds either way.
        delete pairs;
    }
}

TEST_F(PortListTest, PairsStayAlignedBothWays)
{
    struct Case {
        std::list<LUMO_ROUTER_PORT_PAIR> pairs;
        const char *hosk;
        const char *router;
    };
    // Each side is folded into ranges by itself, so the number of items may differ while the
    // number of ports agrees: "80-82" and "880-881, 900" are three ports each. The last case
    // crosses over, and only the falling range "81-80" keeps its pairs right.
    const Case cases[] = {
        {{{80, 880}, {81, 881}, {82, 900}}, "80-82", "880-881, 900"},
        {{{80, 880}, {82, 881}}, "80, 82", "880, 881"},
        {{{80, 80}, {81, 81}}, "80-81", "80-81"},
        {{{80, 81}, {81, 80}}, "80-81", "81-80"},
    };
    for (const Case &c : cases) {
        char hosk[1024], router[1024];
        ASSERT_EQ(0, ToPorts(hosk, sizeof(hosk), router, sizeof(router), c.pairs));
        EXPECT_STREQ(c.hosk, hosk);
        EXPECT_STREQ(c.router, router);
        std::list<LUMO_ROUTER_PORT_PAIR> *back = nullptr;
        ASSERT_EQ(0, ParsePorts(back, hosk, router));
        // With equal sizes assured, the iterator b cannot run past the end in the loop below.
        ASSERT_EQ(c.pairs.size(), back->size());
        auto b = back->begin();
        for (const auto &p : c.pairs) {
            EXPECT_EQ(p.inHoskPort, b->inHoskPort);
            EXPECT_EQ(p.routerPort, b->routerPort);
            ++b;
        }
        delete back;
    }
}

TEST_F(PortListTest, PairingFailsOnDifferentLengths)
{
    std::list<LUMO_ROUTER_PORT_PAIR> *pairs = nullptr;
    // Sizes are counted in ports, not in items: "80-81" is a single item but two ports.
    EXPECT_EQ(-1, ParsePorts(pairs, "80-81", "880"));
    EXPECT_TRUE(root.Logged("routerPortSet size(1) != hoskPortSet size(2)"));
    ASSERT_NE(nullptr, pairs);  // the caller owns the list also on failure
    delete pairs;
    // Cleared because the list is gone, and because the calls with a null text must leave the
    // pointer null, without creating a list.
    pairs = nullptr;
    EXPECT_EQ(-1, ParsePorts(pairs, nullptr, "1"));
    EXPECT_TRUE(root.Logged("szHoskPorts is NULL"));
    EXPECT_EQ(-1, ParsePorts(pairs, "1", nullptr));
    EXPECT_TRUE(root.Logged("szRouterPorts is NULL"));
    EXPECT_EQ(nullptr, pairs);
}

TEST_F(PortListTest, ProtocolTexts)
{
    EXPECT_STREQ("tcp", ToProtocolString(LUMO_PORTMAP_PROTOCOL_TCP));
    EXPECT_STREQ("udp", ToProtocolString(LUMO_PORTMAP_PROTOCOL_UDP));
    // 7 is no known protocol. The answer is an empty string and not a null pointer, which
    // EXPECT_STREQ tells apart.
    EXPECT_STREQ("", ToProtocolString(static_cast<LUMO_PORTMAP_PROTOCOL>(7)));
    EXPECT_TRUE(root.Logged("non support protocol enum"));
}

// The comma goes between items only, so the first append to an empty text adds none. A null list
// joins to an empty text.
TEST(CommaText, JoinsAndAppends)
{
    std::string text;
    AppendCommaText(text, "a");
    AppendCommaText(text, "b");
    EXPECT_EQ("a,b", text);
    EXPECT_EQ("", JoinSzList(nullptr));
}
