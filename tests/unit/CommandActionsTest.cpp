// The command-line tool's actions over the service rules and the router database, run as a program.
#include "TestRoot.hpp"

#include "lumoplatform/lumofw.h"
#include "lumoplatform/lumopf.h"

#include <string>
#include <vector>

using lumotest::RootTest;

namespace {

std::string Tool(const std::vector<std::string> &args, int *status = nullptr)
{
    std::vector<std::string> argv = {LUMO_CMD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int st = lumotest::RunCapture(argv, out);
    if (status != nullptr)
        *status = st;
    return out;
}

}  // namespace

class CommandActionsTest : public RootTest {
protected:
    void SetUp() override
    {
        root.WriteFile(LUMO_FW_SERVICE_FILE,
                       "[media]\nservice=\"media\"\nenable=\"1\"\nprotocol=\"3\"\nports=\"7000\"\n"
                       "[drive]\nservice=\"drive\"\nenable=\"1\"\nprotocol=\"1\"\nports=\"6690\"\n");
        root.WriteFile(LUMO_PF_RULE_CONF, "[a]\nenabled=\"1\"\ns_port=\"6690,22\"\nr_port=\"16690,2222\"\n"
                                          "protocol name=\"tcp\"\n");
    }
};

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
    EXPECT_EQ("remove services:\n\tdrive\nadd services:\n"
              "[0]\nruleId=0\nenable=1\nprotocol=tcp\nrouter port=2222\nhosk port=22\nservice id=\nservice name=\n",
              Tool({"--gen-rules-with-services=drive"}));
}

TEST_F(CommandActionsTest, ServiceListsHoldAHundredNames)
{
    std::string names;
    for (int i = 0; i < 101; ++i)
        names += (i ? "," : "") + std::string(i == 0 ? "drive" : "x" + std::to_string(i));
    std::string out = Tool({"--gen-test-rules-by-services=" + names});
    EXPECT_EQ(0u, out.find("error: out of max\nquery services:\n\tdrive\n\tx1\n"));
    EXPECT_EQ(std::string::npos, out.find("\tx100\n"));
    EXPECT_NE(std::string::npos, out.find("\tx99\n[0]\nruleId=drive.tcp\nenable=1\nprotocol=tcp\n"
                                          "router port=16690\nhosk port=6690\nservice id=drive\nservice name=\n"));
}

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
    EXPECT_EQ(0u, out.find("success:\nversion=-")) << out;
}
