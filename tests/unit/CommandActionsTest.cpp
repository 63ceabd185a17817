// The command-line tool's actions over the service rules and the router database, run as a program.
#include "SaveFixture.hpp"
#include "TestRoot.hpp"

#include "lumoplatform/lumofw.h"
#include "lumoplatform/lumopf.h"

#include <string>
#include <vector>

using lumotest::RootTest;

namespace {

// Runs the tool as a separate process and returns its standard output. Status and error text are
// handed back only when asked for, so a test that passes neither checks the output alone.
std::string Tool(const std::vector<std::string> &args, int *status = nullptr, std::string *err = nullptr)
{
    std::vector<std::string> argv = {LUMO_CMD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int st = lumotest::RunCapture(argv, out, err);
    if (status != nullptr)
        *status = st;
    return out;
}

}  // namespace

class CommandActionsTest : public RootTest {
protected:
    // Lays down the state these tests count on. Ports in the rule pair up by position, so 6690
    // goes with 16690 and 22 with 2222. Protocol 3 makes media come out as a tcp and a udp rule,
    // while drive with protocol 1 is tcp only. Changing a port here changes the expected texts
    // below.
    void SetUp() override
    {
        root.WriteFile(LUMO_FW_SERVICE_FILE,
                       "[media]\nservice=\"media\"\nenable=\"1\"\nprotocol=\"3\"\nports=\"7000\"\n"
                       "[drive]\nservice=\"drive\"\nenable=\"1\"\nprotocol=\"1\"\nports=\"6690\"\n");
        root.WriteFile(LUMO_PF_RULE_CONF, "[a]\nenabled=\"1\"\ns_port=\"6690,22\"\nr_port=\"16690,2222\"\n"
                                          "protocol name=\"tcp\"\n");
    }
};

// Names before the ";" are removed and names after it are added. Removing drive takes 6690 out of
// the stored pair list and leaves 22 with 2222. Adding media gives two rules, one per protocol,
// with router port 7000 equal to the device port.
TEST_F(CommandActionsTest, GenRulesWithServices)
{
    int status = -1;
    EXPECT_EQ("remove services:\n"
              "\tdrive\n"
              "add services:\n"
              "\tmedia\n"
              "[0]\nruleId=0\nenable=1\nprotocol=tcp\nrouter port=2222\nhosk port=22\nservice id=\nservice name=\n"
              "[1]\nruleId=1\nenable=1\nprotocol=tcp\nrouter port=7000\nhosk port=7000\nservice id=media\n"
              "service name=\n"
              "[2]\nruleId=2\nenable=1\nprotocol=udp\nrouter port=7000\nhosk port=7000\nservice id=media\n"
              "service name=\n",
              Tool({"--gen-rules-with-services=drive;media"}, &status));
    EXPECT_EQ(0, status);
    // Only an add list after a leading ";"; only a remove list without ";".
    EXPECT_EQ(0u, Tool({"--gen-rules-with-services=;media"}).find("remove services:\nadd services:\n\tmedia\n[0]\n"));
    // Media is enabled in the service file but not in the add list, so no rule is made for it.
    EXPECT_EQ("remove services:\n\tdrive\nadd services:\n"
              "[0]\nruleId=0\nenable=1\nprotocol=tcp\nrouter port=2222\nhosk port=22\nservice id=\nservice name=\n",
              Tool({"--gen-rules-with-services=drive"}));
}

// Passing the limit is reported, yet the action goes on with the names that fit: of 101 names,
// drive and x1 to x99 are kept and x100 is dropped.
TEST_F(CommandActionsTest, ServiceListsHoldAHundredNames)
{
    std::string names;
    // Only the first name is a service in the file. The others fill the list and must produce no
    // rules.
    for (int i = 0; i < 101; ++i)
        names += (i ? "," : "") + std::string(i == 0 ? "drive" : "x" + std::to_string(i));
    std::string out = Tool({"--gen-test-rules-by-services=" + names});
    EXPECT_EQ(0u, out.find("error: out of max\nquery services:\n\tdrive\n\tx1\n"));
    EXPECT_EQ(std::string::npos, out.find("\tx100\n"));
    // The rule list follows x99 directly, which shows it was the last name kept. Router port 16690
    // comes from the stored rule for 6690; without that rule's pair there would be nothing to
    // derive it from.
    EXPECT_NE(std::string::npos, out.find("\tx99\n[0]\nruleId=drive.tcp\nenable=1\nprotocol=tcp\n"
                                          "router port=16690\nhosk port=6690\nservice id=drive\nservice name=\n"));
}

// The empty name between the two commas is skipped, while an unknown name is still listed, with
// nothing under its heading. The pair reads device port, then router port.
TEST_F(CommandActionsTest, ServicesForwardingStatus)
{
    EXPECT_EQ("query services:\n\tdrive\n\tnosuch\n"
              "[service]: drive\n\t[serviceId]: drive\n\t TCP:\n\t (6690, 16690)\n"
              "[service]: nosuch\n",
              Tool({"--get-services-pf-status=drive,,nosuch"}));
}

TEST_F(CommandActionsTest, RouterDatabaseListWithoutADatabase)
{
    // No database installed: the list call fails without an error code, the update has no server.
    EXPECT_EQ("success\n", Tool({"--get-list"}));
    std::string out = Tool({"--update-list"});
    // Only the start is compared: the version must be negative, but its value is left open.
    EXPECT_EQ(0u, out.find("success:\nversion=-")) << out;
}

namespace {

class CommandRelayTest : public lumotest::SaveTest {};

}  // namespace

// The argument is a service name followed by triples of device port, preferred router port and
// protocol. The doubled ";" between the triples counts as one separator, so 5001 is read as a
// device port and not as a shifted field.
TEST_F(CommandRelayTest, SetRulesDetectsThenSetsAndReportsEachRule)
{
    int status = -1;
    EXPECT_EQ("initialize done: upnp/natpmp\n"
              "service name=orbitlink\n"
              "hoskPort:5000, preferRouterPort:5000, szProtocol:tcp\n"
              "hoskPort:5001, preferRouterPort:15001, szProtocol:udp\n"
              "[0](5000 ,5000, tcp) = success\n"
              "[1](5001 ,15001, udp) = success\n",
              Tool({"--set-rules=orbitlink;5000;5000;tcp;;5001;15001;udp"}, &status));
    EXPECT_EQ(0, status);
    // Entries hold router port, protocol, device port, the reverse of the argument's order: the
    // second triple becomes 15001, udp, 5001.
    EXPECT_EQ((lumotest::Mapped{{5000, "tcp", 5000}, {15001, "udp", 5001}}), lumotest::DeviceMappings());
    // Protocol is part of the lookup. Port 5000 is mapped for tcp only, so asking for udp gives
    // -1. This run is a new process and finds what the earlier one set.
    EXPECT_EQ("ports:5001 szProtocol:udp\nports:5000 szProtocol:udp\n[0](5001 ,15001, udp)\n[1](5000 ,-1, udp)\n",
              Tool({"--get-router-port=5001;udp;5000;udp"}));
    EXPECT_EQ("true\n", Tool({"--is-any-port-on-upnp-router"}));
}

TEST_F(CommandRelayTest, OnlyAFailedActionShowsWhatItLoggedOnStandardError)
{
    // The router refuses router port 5000: logged at error level, then the rule moves to a
    // random port and the action succeeds, so nothing is said on standard error.
    lumo::sim::SetAddQuirk(5000, "TCP", lumo::sim::AddQuirk::Refuse);
    std::string err;
    std::string out = Tool({"--set-rules=orbitlink;5000;5000;tcp"}, nullptr, &err);
    // The chosen router port is random, so only the end of the result line can be compared.
    EXPECT_NE(std::string::npos, out.find(", tcp) = success\n")) << out;
    EXPECT_EQ("", err);
    bool loggedError = false;
    // Log lines that begin with "3 " are the error-level ones. Without this check the empty
    // standard error above would also pass if the refusal had never been logged.
    for (const std::string &line : root.LogLines())
        loggedError = loggedError || line.compare(0, 2, "3 ") == 0;
    EXPECT_TRUE(loggedError) << "the refusal was logged at error level";
    // A failed action shows its error-level messages without their position.
    Tool({"--parse-ports=abc"}, nullptr, &err);
    EXPECT_EQ(0u, err.find("lumoportmap: invalid port no [abc]\n")) << err;
}

// Each refusal stops before the result lines, so a missing "[0]" in the output stands for "no rule
// was reported". The device's mappings are then checked as well, since output alone would not show
// a mapping left behind.
TEST_F(CommandRelayTest, SetRulesRefusesWhatItCannotDo)
{
    std::string ten = "orbitlink";
    // Builds ten triples, for device ports 6000 to 6009. The tenth is still echoed before the
    // action finds it has no room, and then none of the ten is set.
    for (int i = 0; i < 10; ++i)
        ten += ";" + std::to_string(6000 + i) + ";0;tcp";
    std::string out = Tool({"--set-rules=" + ten});
    EXPECT_NE(std::string::npos, out.find("hoskPort:6009, preferRouterPort:0, szProtocol:tcp\nout of buf size\n"));
    EXPECT_EQ(std::string::npos, out.find("[0]"));
    EXPECT_EQ(std::string::npos, Tool({"--set-rules=orbitlink;5000;5000;all"}).find("[0]"));
    EXPECT_NE(std::string::npos,
              Tool({"--set-rules=orbitlink;5000;5000;all"}).find("szProtocol:all\nerr: unknown protocol=all"));
    // A triple cut after its device port ends the action without another word.
    EXPECT_EQ("initialize done: upnp/natpmp\nservice name=orbitlink\nhoskPort:5000, ",
              Tool({"--set-rules=orbitlink;5000"}));
    // One field more than the case above: both ports are read, and the absent protocol is shown as
    // NULL.
    EXPECT_EQ("initialize done: upnp/natpmp\nservice name=orbitlink\nhoskPort:5000, preferRouterPort:5000, "
              "szProtocol:NULL\n",
              Tool({"--set-rules=orbitlink;5000;5000"}));
    EXPECT_EQ(lumotest::Mapped{}, lumotest::DeviceMappings());
    EXPECT_EQ("false\n", Tool({"--is-any-port-on-upnp-router"}));

    // With no automatic way to reach the router, the action ends after the detection line. The
    // service name is not even echoed, so the triples are never reached.
    RouterConf("no", "no", "no");
    EXPECT_EQ("initialize done: manual\n", Tool({"--set-rules=orbitlink;5000;5000;tcp"}));
    EXPECT_EQ("initialize done: manual\n", Tool({"--detect-init"}));
    EXPECT_EQ(lumotest::Mapped{}, lumotest::DeviceMappings());
}

TEST_F(CommandRelayTest, RuleArgumentsOfTheOtherActions)
{
    EXPECT_EQ("hoskPorts:80 routerPorts:8080 szProtocol:all\nerr: unknown protocol=all",
              Tool({"--test-rules=80;8080;all"}));
    EXPECT_EQ("hoskPorts:80 routerPorts:NULL szProtocol:NULL\n", Tool({"--test-rules=80"}));
    std::string err;
    int status = -1;
    EXPECT_EQ("ports:80 szProtocol:NULL\n", Tool({"--get-router-port=80"}, &status, &err));
    EXPECT_EQ("lumoportmap: port 80 has no protocol\n", err) << "bad input is said on standard error too";
    // The exit status is 0 although the input was refused. A caller has to look at standard error
    // to notice.
    EXPECT_EQ(0, status);
    Tool({"--test-rules=80;8080;all"}, nullptr, &err);
    EXPECT_EQ("lumoportmap: unknown protocol \"all\": tcp or udp\n", err);
    EXPECT_EQ("Wrong format: ;;", Tool({"--get-router-port=;;"}));
    std::string nine;
    // Adds ten pairs, ports 100 to 109. As with the set action, the last pair is echoed before the
    // overflow message.
    for (int i = 0; i < 10; ++i)
        nine += std::to_string(100 + i) + ";tcp;";
    EXPECT_NE(std::string::npos, Tool({"--get-router-port=" + nine}).find("ports:109 szProtocol:tcp\nout of buf size\n"));
}

// Where one port is meant, a list, a range, a word or a number past the port range is refused
// with the reason, and nothing is set or looked up.
TEST_F(CommandRelayTest, OnePortWhereOneIsMeant)
{
    // Each row pairs one argument with the single line expected on standard error. 4294972296 is
    // 2^32 + 5000, which a 32-bit conversion would turn into the valid port 5000. Zero is refused
    // as a device port but lies within the range of a preferred router port. The duplicate row
    // asks for different router ports, so it is the device port and protocol that must be unique.
    struct Case {
        std::string arg, err;
    } cases[] = {
        {"--set-rules=orbitlink;5000-5002;0;tcp", "device port \"5000-5002\" is a list or a range: one port is meant here"},
        {"--set-rules=orbitlink;5000,5001;0;tcp", "device port \"5000,5001\" is a list or a range: one port is meant here"},
        {"--set-rules=orbitlink;4294972296;0;tcp", "device port 4294972296 is out of range (1-65535)"},
        {"--set-rules=orbitlink;0;0;tcp", "device port 0 is out of range (1-65535)"},
        {"--set-rules=orbitlink;web;0;tcp", "device port \"web\" is not a number"},
        {"--set-rules=orbitlink;5000;70000;tcp", "preferred router port 70000 is out of range (0-65535)"},
        {"--set-rules=orbitlink;5000;5000;tcp;5000;6000;tcp", "device port 5000/tcp is wanted twice: one rule per device port"},
        {"--get-router-port=5000,5001;tcp", "device port \"5000,5001\" is a list or a range: one port is meant here"},
        {"--get-router-port=4294972296;tcp", "device port 4294972296 is out of range (1-65535)"},
    };
    for (const Case &c : cases) {
        std::string err;
        std::string out = Tool({c.arg}, nullptr, &err);
        // The whole text is compared, so a second message from a deeper call would fail the row.
        EXPECT_EQ("lumoportmap: " + c.err + "\n", err) << c.arg;
        EXPECT_EQ(std::string::npos, out.find("[0]")) << c.arg << "\n" << out;
    }
    EXPECT_EQ(lumotest::Mapped{}, lumotest::DeviceMappings());
    EXPECT_EQ(std::vector<std::string>{}, lumotest::StoredRules());
}

// A failed set says why on standard error: the save worker's error-level messages are shown too.
TEST_F(CommandRelayTest, AFailedSetShowsTheWorkersErrors)
{
    // One stored rule already fills the router's single place, so the new rule makes two.
    root.WriteFile(LUMO_PF_RULE_CONF, lumotest::RuleSection(1, "tcp", "22", "2222"));
    MaxRule(1);  // a router of one mapping: the save's capacity check refuses two
    std::string err;
    std::string out = Tool({"--set-rules=orbitlink;5000;5000;tcp"}, nullptr, &err);
    EXPECT_NE(std::string::npos, out.find("VLibLumoPortMapRulesSet() failed, try to forcibly set rule.conf\n")) << out;
    EXPECT_NE(std::string::npos, err.find("lumoportmap: exceed max rule\n")) << err;
    EXPECT_NE(std::string::npos, err.find("lumoportmap: FAILED, nState=65280 nRet=-1\n")) << err;
}

// A run of ";" counts as one separator, so "drive;;media" splits like "drive;media". A leading ";"
// still means an empty remove list; plain strtok would skip it and take media as the first list,
// removing it instead of adding it.
TEST_F(CommandActionsTest, RemoveAndAddListsSplitLikeTheStandardTokenizer)
{
    std::string out = Tool({"--gen-rules-with-services=drive;;media"});
    EXPECT_EQ(0u, out.find("remove services:\n\tdrive\nadd services:\n\tmedia\n[0]\n")) << out;
    out = Tool({"--gen-rules-with-services=;;media"});
    EXPECT_EQ(0u, out.find("remove services:\nadd services:\n\tmedia\n[0]\n")) << out;
}
