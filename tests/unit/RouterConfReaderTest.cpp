// RouterConfReader: gateway section selection and the getters.
#include "TestRoot.hpp"

#include "lumoportmap/RouterConfReader.h"

namespace {

using lumotest::RootTest;

// Checks how RouterConfReader selects one section of router.conf and answers from it. A test
// writes the file below the test root and then constructs a reader, with a gateway address to
// match by section name or without one to take the first section. In most getters the return value
// says whether a section could be consulted, while the value itself arrives through the reference
// argument, so the tests preset that argument to show whether it was written.
const char kTwoGateways[] =
    "[10.0.0.1]\nbrand=\"Other\"\n"
    "[192.168.77.1]\nbrand=\"Acme\"\nmodel=\"R1 \"\nversion=\"v2\"\nuser=\"admin\"\npass=\"sb1:xyz\"\n"
    "conn_type=\"http\"\nconn_port=\"80\"\nsupport_router_upnp=\"yes\"\nsupport_router_natpmp=\"no\"\n"
    "support_change_port=\"yes\"\nmax=\"32\"\n";

class RouterConfReaderTest : public RootTest {};

// The requested section stands second in the file, so these answers can come only from matching
// the section name with the gateway address, not from position.
TEST_F(RouterConfReaderTest, GatewaySectionIsReadKeyByKey)
{
    root.WriteFile("/etc/portforward/router.conf", kTwoGateways);
    RouterConfReader reader("192.168.77.1");
    bool exists = false;
    ASSERT_TRUE(reader.IsSectionExist(exists));
    EXPECT_TRUE(exists);
    std::string name, brand, model, version, user, pass, connType, connPort, upnp, natpmp;
    EXPECT_TRUE(reader.GetSectionName(name));
    EXPECT_TRUE(reader.GetBrand(brand));
    EXPECT_TRUE(reader.GetModel(model));
    EXPECT_TRUE(reader.GetVersion(version));
    EXPECT_TRUE(reader.GetUser(user));
    EXPECT_TRUE(reader.GetPass(pass));
    EXPECT_TRUE(reader.GetConnType(connType));
    EXPECT_TRUE(reader.GetConnPort(connPort));
    EXPECT_TRUE(reader.GetSupportUpnp(upnp));
    EXPECT_TRUE(reader.GetSupportNatpmp(natpmp));
    EXPECT_EQ("192.168.77.1", name);
    EXPECT_EQ("Acme", brand);
    // The trailing blank belongs to the value; trimming it would turn the model into a different
    // name, R1.
    EXPECT_EQ("R1 ", model);
    EXPECT_EQ("v2", version);
    EXPECT_EQ("admin", user);
    // The password text is handed out exactly as it is stored; the reader does not decrypt it.
    EXPECT_EQ("sb1:xyz", pass);
    EXPECT_EQ("http", connType);
    EXPECT_EQ("80", connPort);
    EXPECT_EQ("yes", upnp);
    EXPECT_EQ("no", natpmp);
    // Both flags start at the opposite of the expected answer, so an overload that returned true
    // without writing its argument would fail here.
    bool upnpOn = false, natpmpOn = true;
    EXPECT_TRUE(reader.GetSupportUpnp(upnpOn));
    EXPECT_TRUE(reader.GetSupportNatpmp(natpmpOn));
    EXPECT_TRUE(upnpOn);
    EXPECT_FALSE(natpmpOn);
    EXPECT_TRUE(reader.IsSupportChangePort());
    int max = 0;
    EXPECT_TRUE(reader.GetMaxRule(max));
    EXPECT_EQ(32, max);
}

TEST_F(RouterConfReaderTest, DefaultReaderTakesTheFirstSection)
{
    root.WriteFile("/etc/portforward/router.conf", kTwoGateways);
    RouterConfReader reader;
    std::string name, brand;
    EXPECT_TRUE(reader.GetSectionName(name));
    EXPECT_TRUE(reader.GetBrand(brand));
    EXPECT_EQ("10.0.0.1", name);
    EXPECT_EQ("Other", brand);
}

TEST_F(RouterConfReaderTest, AbsentKeysLeaveValuesUntouched)
{
    root.WriteFile("/etc/portforward/router.conf", "[192.168.77.1]\nbrand=\"Acme\"\n");
    RouterConfReader reader("192.168.77.1");
    // An absent key is not an error for a text getter: it returns true and leaves the string
    // alone. A caller must therefore give the string a sensible value beforehand.
    std::string model = "kept";
    EXPECT_TRUE(reader.GetModel(model));
    EXPECT_EQ("kept", model);
    // The bool overload behaves differently from the text one: an absent key is written as false,
    // so the preset true is lost.
    bool upnp = true;
    EXPECT_TRUE(reader.GetSupportUpnp(upnp));
    EXPECT_FALSE(upnp);
    EXPECT_FALSE(reader.IsSupportChangePort());
    // An absent support_change_port counts as no without any message, unlike a value that is
    // present but unknown.
    EXPECT_TRUE(root.LogMessages().empty());
    // For max an absent key is a failure, and the preset 7 stays, so the caller can tell no limit
    // given from a limit of 0.
    int max = 7;
    EXPECT_FALSE(reader.GetMaxRule(max));
    EXPECT_EQ(7, max);
}

TEST_F(RouterConfReaderTest, GatewayWithoutSectionAnswersFalseEverywhere)
{
    root.WriteFile("/etc/portforward/router.conf", kTwoGateways);
    RouterConfReader reader("192.168.1.1");
    EXPECT_TRUE(root.Logged("User router changed new gatway ip = 192.168.1.1"));
    // The return value says that the file was loaded, the argument whether the gateway has a
    // section. Here the first is true and the second false.
    bool exists = true;
    ASSERT_TRUE(reader.IsSectionExist(exists));
    EXPECT_FALSE(exists);
    std::string text = "kept";
    EXPECT_FALSE(reader.GetSectionName(text));
    EXPECT_FALSE(reader.GetBrand(text));
    EXPECT_FALSE(reader.GetPass(text));
    EXPECT_FALSE(reader.GetSupportNatpmp(text));
    EXPECT_EQ("kept", text);
    // With no section the flag keeps its preset value and the getter returns false; with a section
    // that lacks the key it would be set to false and the getter would return true.
    bool flag = true;
    EXPECT_FALSE(reader.GetSupportUpnp(flag));
    EXPECT_TRUE(root.Logged("get support upnp fail"));
    EXPECT_FALSE(reader.GetSupportNatpmp(flag));
    EXPECT_TRUE(root.Logged("get support natpmp fail"));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(reader.IsSupportChangePort());
    EXPECT_TRUE(root.Logged("mRouterConfCurr error"));
    int max = 0;
    EXPECT_FALSE(reader.GetMaxRule(max));
}

TEST_F(RouterConfReaderTest, MissingOrEmptyFileLoadsNothing)
{
    // The first round runs without a file, the second with an empty one; both must end in the same
    // state.
    for (bool empty : {false, true}) {
        if (empty)
            root.WriteFile("/etc/portforward/router.conf", "");
        RouterConfReader reader("192.168.77.1");
        // False from IsSectionExist means that the question could not be answered, so the argument
        // keeps its preset true.
        bool exists = true;
        EXPECT_FALSE(reader.IsSectionExist(exists));
        EXPECT_TRUE(exists);
        EXPECT_TRUE(root.Logged("can not get router conf"));
        RouterConfReader first;
        EXPECT_FALSE(first.IsSectionExist(exists));
    }
}

TEST_F(RouterConfReaderTest, ChangePortAndMaxValues)
{
    // The match is exact and case-sensitive. "Yes" yields false and logs "szSupportChangePort=Yes
    // is strange"; an empty value is also reported.
    struct Case {
        const char *value;
        bool expected;
        bool strange;
    } cases[] = {{"yes", true, false}, {"no", false, false}, {"Yes", false, true}, {"", false, true}};
    for (const auto &c : cases) {
        root.ClearLog();
        root.WriteFile("/etc/portforward/router.conf",
                       std::string("[192.168.77.1]\nsupport_change_port=\"") + c.value + "\"\n");
        RouterConfReader reader("192.168.77.1");
        EXPECT_EQ(c.expected, reader.IsSupportChangePort()) << c.value;
        EXPECT_EQ(c.strange, root.Logged(std::string("error, szSupportChangePort=") + c.value + " is strange"));
    }
    // The leading number counts and the rest is dropped: "12abc" gives 12, and text without
    // leading digits gives 0.
    struct MaxCase {
        const char *text;
        int expected;
    } maxes[] = {{"-1", -1}, {"12abc", 12}, {"", 0}, {"abc", 0}};
    for (const auto &m : maxes) {
        root.WriteFile("/etc/portforward/router.conf", std::string("[192.168.77.1]\nmax=\"") + m.text + "\"\n");
        RouterConfReader reader("192.168.77.1");
        // 99 is no row's expected result, so each row proves that the argument was written. An
        // empty value thus reads as 0 with success, whereas an absent key fails.
        int max = 99;
        EXPECT_TRUE(reader.GetMaxRule(max));
        EXPECT_EQ(m.expected, max) << m.text;
    }
}

}  // namespace
