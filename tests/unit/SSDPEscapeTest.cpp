// Discovery firewall openings: the rules they put into INPUT_FIREWALL (a fake iptables that
// keeps its rules), the kernel modules around them, the journal that lets the next opening take
// back what a killed process left, and the failure paths.
#include "RouterSimSupport.hpp"

#include "lumoplatform/Journal.hpp"
#include "lumoportmap/SSDPEscape.h"

#include <sys/wait.h>
#include <unistd.h>

namespace {

using lumotest::FailIptablesCall;
using lumotest::FakeFirewallRules;
using lumotest::InstallFailingRecorder;
using lumotest::MessagesStartingWith;
using Strings = std::vector<std::string>;

const char kGateway[] = "192.168.77.1";
// As the fake holds them, newest first: the source-port rules accept the gateway only.
const std::string kRule1 = "filter INPUT_FIREWALL -p udp --dport 55900:55910 -j ACCEPT";
const std::string kRule2 = "filter INPUT_FIREWALL -s 192.168.77.1 -p udp --sport 55900:55910 -j ACCEPT";
const std::string kRule3 = "filter INPUT_FIREWALL -p tcp --dport 55002 -j ACCEPT";
const std::string kRule4 = "filter INPUT_FIREWALL -s 192.168.77.1 -p tcp --sport 55002 -j ACCEPT";
const std::string kMdns = "filter INPUT_FIREWALL -p udp --dport 5353 -j ACCEPT";
const Strings kHeld = {kRule4, kRule3, kRule2, kRule1};
const Strings kAllModules = {"a", "b", "c", "-r c", "-r b", "-r a"};

// The arguments iptables gets for a rule of the fake's form ("TABLE CHAIN WORDS").
std::string Args(const std::string &op, const std::string &rule)
{
    size_t table = rule.find(' '), chain = rule.find(' ', table + 1);
    return "-t " + rule.substr(0, table) + " " + op + " " + rule.substr(table + 1, chain - table - 1) +
           rule.substr(chain);
}

class DiscoveryFirewall : public lumotest::RootTest {
protected:
    void SetUp() override
    {
        lumotest::InstallFirewallFakes(root);
        root.SetDefaultRoute(kGateway, "lo");
    }
    Strings Held() const { return FakeFirewallRules(root); }
    Strings Modprobe() const { return root.Calls("/sbin/modprobe"); }
    std::string Journal() const { return root.ReadFile(LUMO_JOURNAL_FILE); }
    void Plant(const Strings &rules) const
    {
        std::string text;
        for (const auto &r : rules)
            text += r + "\n";
        root.WriteFile("/calls/iptables.rules", text);
    }
    // An iptables-restore that applies the -I lines of its file to the fake's rules.
    void InstallFakeRestore() const
    {
        const std::string rules = root.Path("/calls/iptables.rules");
        root.InstallProgram("/sbin/iptables-restore",
                            "echo \"$*\" >> \"" + root.Path("/calls/iptables-restore.log") + "\"\n"
                            "table=filter\n"
                            "while read -r op chain rest; do\n"
                            "  case $op in\n"
                            "  \\**) table=${op#?} ;;\n"
                            "  -I) { echo \"$table $chain $rest\"; cat \"" + rules + "\"; } > \"" + rules +
                                ".new\" && mv \"" + rules + ".new\" \"" + rules + "\" ;;\n"
                            "  esac\n"
                            "done < \"$2\"");
    }
};

TEST_F(DiscoveryFirewall, SsdpOpeningHoldsFourRulesAndItsClosingTakesThemAndTheModulesBack)
{
    ASSERT_TRUE(InsertFwSSDPRule());
    EXPECT_EQ(kHeld, Held());
    EXPECT_EQ((Strings{"a", "b", "c"}), Modprobe());
    EXPECT_NE(std::string::npos, Journal().find("kind=\"iptables\""));

    ASSERT_TRUE(DeleteSSDPFwRule());
    EXPECT_EQ(Strings{}, Held());
    EXPECT_EQ(kAllModules, Modprobe());
    EXPECT_EQ("", Journal());
    EXPECT_TRUE(root.LogMessages().empty());
}

TEST_F(DiscoveryFirewall, MulticastDnsOpensOneRule)
{
    ASSERT_TRUE(InsertAVAHIFwRule());
    EXPECT_EQ(Strings{kMdns}, Held());
    ASSERT_TRUE(DeleteAVAHIFwRule());
    EXPECT_EQ(Strings{}, Held());
    EXPECT_EQ(kAllModules, Modprobe());
}

TEST_F(DiscoveryFirewall, BothOpenAtOnceShareTheModules)
{
    ASSERT_TRUE(InsertFwSSDPRule());
    ASSERT_TRUE(InsertAVAHIFwRule());
    EXPECT_EQ((Strings{"a", "b", "c"}), Modprobe());
    ASSERT_TRUE(DeleteSSDPFwRule());
    EXPECT_EQ(3u, Modprobe().size());  // still used by the multicast DNS opening
    EXPECT_EQ(Strings{kMdns}, Held());
    ASSERT_TRUE(DeleteAVAHIFwRule());
    EXPECT_EQ(kAllModules, Modprobe());
}

// Copies left by earlier runs: an opening adds none, its closing removes every one.
TEST_F(DiscoveryFirewall, OpeningAddsNoCopyAndClosingRemovesEveryCopy)
{
    Plant({kRule2, kRule2, kRule4});
    ASSERT_TRUE(InsertFwSSDPRule());
    EXPECT_EQ((Strings{kRule3, kRule1, kRule2, kRule2, kRule4}), Held());
    ASSERT_TRUE(DeleteSSDPFwRule());
    EXPECT_EQ(Strings{}, Held());
}

// Two openings at once (a detection and a save's session): the first closing leaves the rules
// to the one still open.
TEST_F(DiscoveryFirewall, ClosingLeavesTheRulesToAnOpeningStillOpen)
{
    ASSERT_TRUE(InsertFwSSDPRule());
    ASSERT_TRUE(InsertFwSSDPRule());
    EXPECT_EQ(kHeld, Held());
    ASSERT_TRUE(DeleteSSDPFwRule());
    EXPECT_EQ(kHeld, Held());
    ASSERT_TRUE(DeleteSSDPFwRule());
    EXPECT_EQ(Strings{}, Held());
    EXPECT_EQ(kAllModules, Modprobe());
}

// A process killed with its openings in place: the next opening of any process takes its rules
// and its module hold back first.
TEST_F(DiscoveryFirewall, NextOpeningTakesBackWhatAKilledProcessLeft)
{
    pid_t child = fork();
    if (child == 0)
        _exit(InsertFwSSDPRule() && InsertAVAHIFwRule() ? 0 : 1);  // ends without closing
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ((Strings{kMdns, kRule4, kRule3, kRule2, kRule1}), Held());

    ASSERT_TRUE(InsertAVAHIFwRule());
    EXPECT_EQ(Strings{kMdns}, Held());  // this process's own opening
    ASSERT_TRUE(DeleteAVAHIFwRule());
    EXPECT_EQ(Strings{}, Held());
    EXPECT_EQ("", Journal());
    // Both holds of the dead process and this one's own are released: the modules are unloaded.
    Strings calls = Modprobe();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ((Strings{"-r c", "-r b", "-r a"}), Strings(calls.end() - 3, calls.end()));
}

TEST_F(DiscoveryFirewall, SetGoesInWithOneRestoreRunWhereThatProgramIsThere)
{
    InstallFakeRestore();
    ASSERT_TRUE(InsertFwSSDPRule());
    EXPECT_EQ(1u, root.Calls("/sbin/iptables-restore").size());
    EXPECT_EQ(Strings{}, lumotest::FirewallChanges(root));  // no single insertion
    EXPECT_EQ(kHeld, Held());
    ASSERT_TRUE(DeleteSSDPFwRule());
    EXPECT_EQ(Strings{}, Held());
}

// Each SSDP rule failing on insertion: the message names it, nothing stays open or on the
// journal, and the modules are released.
TEST_F(DiscoveryFirewall, FailedInsertionLeavesNothingOpen)
{
    const Strings rules = {kRule1, kRule2, kRule3, kRule4};
    const Strings messages = {
        "-1=/sbin/iptables -I PORT_UPNP_MSEARCH_LOW-PORT_UPNP_MSEARCH_HIGH(--dport) failed",
        "-1=/sbin/iptables -I PORT_UPNP_MSEARCH_LOW-PORT_UPNP_MSEARCH_HIGH(--sport) failed",
        "-1=/sbin/iptables -I MINI_SERVER_PORT_DETECT(--dport) failed",
        "-1=/sbin/iptables -I MINI_SERVER_PORT_DETECT(--sport) failed",
    };
    for (size_t failing = 0; failing < rules.size(); ++failing) {
        SCOPED_TRACE("failing rule " + std::to_string(failing + 1));
        lumotest::TestRoot fresh;
        lumotest::InstallFirewallFakes(fresh);
        fresh.SetDefaultRoute(kGateway, "lo");
        FailIptablesCall(fresh, Args("-I", rules[failing]));

        EXPECT_FALSE(InsertFwSSDPRule());
        EXPECT_EQ(Strings{}, FakeFirewallRules(fresh));
        EXPECT_EQ("", fresh.ReadFile(LUMO_JOURNAL_FILE));
        EXPECT_EQ(kAllModules, fresh.Calls("/sbin/modprobe"));
        EXPECT_EQ(Strings({messages[failing], "InsertOrDeleteSSDPFwRule(-I) failed"}), fresh.LogMessages());
    }
}

// A rule that cannot be deleted stays on the journal (for the next sweep); the modules are
// released all the same.
TEST_F(DiscoveryFirewall, FailedDeleteIsReportedAndStaysOnRecord)
{
    ASSERT_TRUE(InsertFwSSDPRule());
    FailIptablesCall(root, Args("-D", kRule2));
    EXPECT_FALSE(DeleteSSDPFwRule());
    EXPECT_EQ(Strings{kRule2}, Held());
    EXPECT_EQ(kAllModules, Modprobe());
    EXPECT_NE(std::string::npos, Journal().find("55900:55910"));
    EXPECT_EQ((Strings{"-1=/sbin/iptables -D PORT_UPNP_MSEARCH_LOW-PORT_UPNP_MSEARCH_HIGH(--sport) failed",
                       "InsertOrDeleteSSDPFwRule(-D) failed"}),
              root.LogMessages());
}

TEST_F(DiscoveryFirewall, NoGatewayNoOpening)
{
    root.Remove("/proc/net/route");
    EXPECT_FALSE(InsertFwSSDPRule());
    EXPECT_EQ(Strings{}, Held());
    EXPECT_EQ(kAllModules, Modprobe());
    EXPECT_TRUE(root.Logged("no default gateway: the discovery opening is not made"));
}

TEST_F(DiscoveryFirewall, MulticastDnsFailures)
{
    FailIptablesCall(root, Args("-I", kMdns));
    EXPECT_FALSE(InsertAVAHIFwRule());
    EXPECT_EQ(kAllModules, Modprobe());
    EXPECT_EQ((Strings{"-1=/sbin/iptables -I 5353(--dport) failed", "InsertOrDeleteAVAHIFwRule(-I) failed"}),
              root.LogMessages());

    root.ClearLog();
    lumotest::InstallFakeIptables(root);
    ASSERT_TRUE(InsertAVAHIFwRule());
    FailIptablesCall(root, Args("-D", kMdns));
    EXPECT_FALSE(DeleteAVAHIFwRule());
    EXPECT_EQ(12u, Modprobe().size());  // unloaded also after the failed delete
    EXPECT_EQ((Strings{"-1=/sbin/iptables -D 5353(--dport) failed", "InsertOrDeleteAVAHIFwRule(-D) failed"}),
              root.LogMessages());
}

TEST_F(DiscoveryFirewall, UnloadFailureIsReported)
{
    ASSERT_TRUE(InsertFwSSDPRule());
    InstallFailingRecorder(root, "/sbin/modprobe", "-r b");
    EXPECT_FALSE(DeleteSSDPFwRule());
    EXPECT_EQ(Strings{}, Held());
    EXPECT_EQ((Strings{"VLIBIptablesModRemove(lumorouterclient) failed", "UnloadFwModule() failed"}),
              root.LogMessages());
}

TEST_F(DiscoveryFirewall, ModuleLoadFailureOpensNothing)
{
    InstallFailingRecorder(root, "/sbin/modprobe", "b");
    EXPECT_FALSE(InsertFwSSDPRule());
    EXPECT_TRUE(root.Calls("/sbin/iptables").empty());
    EXPECT_EQ((Strings{"a", "b", "-r a"}), Modprobe());  // only what was taken is given back
    EXPECT_EQ((Strings{"VLIBIptablesModInsert(lumorouterclient) failed", "LoadFwModule() failed"}),
              root.LogMessages());
    EXPECT_EQ("", Journal());
}

TEST_F(DiscoveryFirewall, MissingModuleListFailsEveryOpening)
{
    root.Remove(lumotest::kModuleList);
    EXPECT_FALSE(InsertFwSSDPRule());
    EXPECT_FALSE(InsertAVAHIFwRule());
    EXPECT_TRUE(root.Calls("/sbin/iptables").empty());
    EXPECT_TRUE(Modprobe().empty());
    EXPECT_EQ(2u, MessagesStartingWith(root, "LoadFwModule() failed").size());
    EXPECT_EQ(2u, MessagesStartingWith(root, "VLIBCFileGetKeyValue(KERNEL_MODULES_CORE) failed[0x0103 ").size());
}

TEST_F(DiscoveryFirewall, EmptyCommonListStillLoadsTheCoreModules)
{
    lumotest::InstallFirewallFakes(root, "nf_conntrack  xt_multiport", "");
    ASSERT_TRUE(InsertFwSSDPRule());
    EXPECT_EQ((Strings{"nf_conntrack", "xt_multiport"}), Modprobe());
    ASSERT_TRUE(DeleteSSDPFwRule());
    EXPECT_EQ((Strings{"nf_conntrack", "xt_multiport", "-r xt_multiport", "-r nf_conntrack"}), Modprobe());
}

TEST_F(DiscoveryFirewall, MissingCommonKeyIsABrokenList)
{
    root.WriteFile(lumotest::kModuleList, "KERNEL_MODULES_CORE=\"a\"\n");
    EXPECT_FALSE(LoadFwModule());
    EXPECT_TRUE(Modprobe().empty());
    EXPECT_EQ(1u, MessagesStartingWith(root, "VLIBCFileGetKeyValue(KERNEL_MODULES_COMMON) failed[0x0103 ").size());
}

TEST_F(DiscoveryFirewall, ModuleNamesInLoadOrder)
{
    lumotest::InstallFirewallFakes(root, "a  b", "c d");
    VLIBSZLIST *list = VLIBCSzListAlloc(4);
    ASSERT_EQ(0, GetIptableModulesName(list));
    Strings names;
    for (int i = 0; i < list->nItem; ++i)
        names.push_back(VLIBCSzListGet(list, i));
    VLIBCSzListFree(list);
    EXPECT_EQ((Strings{"a", "b", "c", "d"}), names);

    EXPECT_EQ(-1, GetIptableModulesName(nullptr));
    EXPECT_TRUE(root.Logged("pslModNames is NULL"));
}

}  // namespace
