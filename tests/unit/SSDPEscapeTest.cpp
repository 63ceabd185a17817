// Discovery firewall openings: the iptables commands, the kernel modules around them and the
// failure paths, with recorders for /sbin/iptables and /sbin/modprobe.
#include "RouterSimSupport.hpp"

#include "lumoportmap/SSDPEscape.h"

#include <memory>

namespace {

using lumotest::InstallFailingRecorder;
using lumotest::MessagesStartingWith;
using Strings = std::vector<std::string>;

const std::string kRule1 = "INPUT_FIREWALL -p udp --dport 55900:55910 -j ACCEPT";
const std::string kRule2 = "INPUT_FIREWALL -p udp --sport 55900:55910 -j ACCEPT";
const std::string kRule3 = "INPUT_FIREWALL -p tcp --dport 55002 -j ACCEPT";
const std::string kRule4 = "INPUT_FIREWALL -p tcp --sport 55002 -j ACCEPT";
const std::string kMdns = "INPUT_FIREWALL -p udp --dport 5353 -j ACCEPT";
const Strings kRules = {kRule1, kRule2, kRule3, kRule4};

Strings WithOp(const std::string &op, const Strings &rules)
{
    Strings out;
    for (const auto &r : rules)
        out.push_back(op + " " + r);
    return out;
}

Strings Concat(Strings a, const Strings &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class DiscoveryFirewall : public lumotest::RootTest {
protected:
    void SetUp() override { lumotest::InstallFirewallFakes(root); }
    Strings Iptables() const { return root.Calls("/sbin/iptables"); }
    Strings Modprobe() const { return root.Calls("/sbin/modprobe"); }
};

TEST_F(DiscoveryFirewall, SsdpOpensFourRulesWithModulesAndClosesInReverse)
{
    ASSERT_TRUE(InsertFwSSDPRule());
    EXPECT_EQ(WithOp("-I", kRules), Iptables());
    EXPECT_EQ((Strings{"a", "b", "c"}), Modprobe());

    ASSERT_TRUE(DeleteSSDPFwRule());
    EXPECT_EQ(Concat(WithOp("-I", kRules), WithOp("-D", kRules)), Iptables());
    EXPECT_EQ((Strings{"a", "b", "c", "-r c", "-r b", "-r a"}), Modprobe());
    EXPECT_TRUE(root.LogMessages().empty());
}

TEST_F(DiscoveryFirewall, MulticastDnsOpensOneRule)
{
    ASSERT_TRUE(InsertAVAHIFwRule());
    EXPECT_EQ(Strings{"-I " + kMdns}, Iptables());
    ASSERT_TRUE(DeleteAVAHIFwRule());
    EXPECT_EQ((Strings{"-I " + kMdns, "-D " + kMdns}), Iptables());
    EXPECT_EQ((Strings{"a", "b", "c", "-r c", "-r b", "-r a"}), Modprobe());
}

TEST_F(DiscoveryFirewall, BothOpenAtOnceShareTheModules)
{
    ASSERT_TRUE(InsertFwSSDPRule());
    ASSERT_TRUE(InsertAVAHIFwRule());
    EXPECT_EQ((Strings{"a", "b", "c"}), Modprobe());
    ASSERT_TRUE(DeleteSSDPFwRule());
    EXPECT_EQ(3u, Modprobe().size());  // still used by the multicast DNS opening
    ASSERT_TRUE(DeleteAVAHIFwRule());
    EXPECT_EQ((Strings{"a", "b", "c", "-r c", "-r b", "-r a"}), Modprobe());
}

// Each SSDP rule failing on insertion: the message names it, the rules before it are taken
// back in reverse order, later ones are not run, and the modules are released.
TEST_F(DiscoveryFirewall, FailedInsertionDeletesTheRulesItInsertedAndReleasesModules)
{
    const Strings messages = {
        "-1=/sbin/iptables -I PORT_UPNP_MSEARCH_LOW-PORT_UPNP_MSEARCH_HIGH(--dport) failed",
        "-1=/sbin/iptables -I PORT_UPNP_MSEARCH_LOW-PORT_UPNP_MSEARCH_HIGH(--sport) failed",
        "-1=/sbin/iptables -I MINI_SERVER_PORT_DETECT(--dport) failed",
        "-1=/sbin/iptables -I MINI_SERVER_PORT_DETECT(--sport) failed",
    };
    for (size_t failing = 0; failing < kRules.size(); ++failing) {
        SCOPED_TRACE("failing rule " + std::to_string(failing + 1));
        lumotest::TestRoot fresh;
        lumotest::InstallFirewallFakes(fresh);
        InstallFailingRecorder(fresh, "/sbin/iptables", "-I " + kRules[failing]);

        EXPECT_FALSE(InsertFwSSDPRule());
        // The ones after the failing rule are not run; those before it are deleted again, last first.
        EXPECT_EQ(Concat(WithOp("-I", Strings(kRules.begin(), kRules.begin() + failing + 1)),
                         WithOp("-D", Strings(kRules.rend() - failing, kRules.rend()))),
                  fresh.Calls("/sbin/iptables"));
        EXPECT_EQ((Strings{"a", "b", "c", "-r c", "-r b", "-r a"}), fresh.Calls("/sbin/modprobe"));
        EXPECT_EQ(Strings({messages[failing], "InsertOrDeleteSSDPFwRule(-I) failed"}), fresh.LogMessages());
    }
}

TEST_F(DiscoveryFirewall, DeleteStopsAtFirstFailedRuleButReleasesModules)
{
    ASSERT_TRUE(InsertFwSSDPRule());
    InstallFailingRecorder(root, "/sbin/iptables", "-D " + kRule2);
    EXPECT_FALSE(DeleteSSDPFwRule());
    EXPECT_EQ(Concat(WithOp("-I", kRules), {"-D " + kRule1, "-D " + kRule2}), Iptables());
    EXPECT_EQ((Strings{"a", "b", "c", "-r c", "-r b", "-r a"}), Modprobe());
    EXPECT_EQ((Strings{"-1=/sbin/iptables -D PORT_UPNP_MSEARCH_LOW-PORT_UPNP_MSEARCH_HIGH(--sport) failed",
                       "InsertOrDeleteSSDPFwRule(-D) failed"}),
              root.LogMessages());
}

TEST_F(DiscoveryFirewall, MulticastDnsFailures)
{
    InstallFailingRecorder(root, "/sbin/iptables", "-I " + kMdns);
    EXPECT_FALSE(InsertAVAHIFwRule());
    EXPECT_EQ((Strings{"a", "b", "c", "-r c", "-r b", "-r a"}), Modprobe());
    EXPECT_EQ((Strings{"-1=/sbin/iptables -I 5353(--dport) failed", "InsertOrDeleteAVAHIFwRule(-I) failed"}),
              root.LogMessages());

    root.ClearLog();
    root.InstallRecorder("/sbin/iptables");
    ASSERT_TRUE(InsertAVAHIFwRule());
    InstallFailingRecorder(root, "/sbin/iptables", "-D " + kMdns);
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
    Strings calls = Iptables();
    ASSERT_EQ(8u, calls.size());
    EXPECT_EQ(WithOp("-D", kRules), Strings(calls.begin() + 4, calls.end()));
    EXPECT_EQ((Strings{"VLIBIptablesModRemove(lumorouterclient) failed", "UnloadFwModule() failed"}),
              root.LogMessages());
}

TEST_F(DiscoveryFirewall, ModuleLoadFailureOpensNothing)
{
    InstallFailingRecorder(root, "/sbin/modprobe", "b");
    EXPECT_FALSE(InsertFwSSDPRule());
    EXPECT_TRUE(Iptables().empty());
    EXPECT_EQ((Strings{"a", "b", "-r a"}), Modprobe());  // only what was taken is given back
    EXPECT_EQ((Strings{"VLIBIptablesModInsert(lumorouterclient) failed", "LoadFwModule() failed"}),
              root.LogMessages());
}

TEST_F(DiscoveryFirewall, EmptyCommonListStillLoadsTheCoreModules)
{
    lumotest::InstallFirewallFakes(root, "nf_conntrack  xt_multiport", "");
    ASSERT_TRUE(InsertFwSSDPRule());
    EXPECT_EQ((Strings{"nf_conntrack", "xt_multiport"}), Modprobe());
    ASSERT_TRUE(DeleteSSDPFwRule());
    EXPECT_EQ((Strings{"nf_conntrack", "xt_multiport", "-r xt_multiport", "-r nf_conntrack"}), Modprobe());
}

TEST_F(DiscoveryFirewall, MissingModuleListFailsEveryOpening)
{
    root.Remove(lumotest::kModuleList);
    EXPECT_FALSE(InsertFwSSDPRule());
    EXPECT_FALSE(InsertAVAHIFwRule());
    EXPECT_TRUE(Iptables().empty());
    EXPECT_TRUE(Modprobe().empty());
    EXPECT_EQ(2u, MessagesStartingWith(root, "LoadFwModule() failed").size());
    Strings reads = MessagesStartingWith(root, "VLIBCFileGetKeyValue(KERNEL_MODULES_CORE) failed[0x0103 ");
    EXPECT_EQ(4u, reads.size());  // the load and the unload of both openings
    EXPECT_FALSE(DeleteSSDPFwRule());
    EXPECT_TRUE(root.Logged("UnloadFwModule() failed"));
}

TEST_F(DiscoveryFirewall, MissingCommonKeyIsABrokenList)
{
    root.WriteFile(lumotest::kModuleList, "KERNEL_MODULES_CORE=\"a\"\n");
    EXPECT_FALSE(LoadFwModule());
    EXPECT_TRUE(Modprobe().empty());
    EXPECT_EQ(1u, MessagesStartingWith(root, "VLIBCFileGetKeyValue(KERNEL_MODULES_COMMON) failed[0x0103 ").size());
}

TEST_F(DiscoveryFirewall, UnloadReadFailureMessages)
{
    root.Remove(lumotest::kModuleList);
    EXPECT_FALSE(UnloadFwModule());
    Strings messages = root.LogMessages();
    ASSERT_EQ(3u, messages.size());
    EXPECT_EQ(0u, messages[0].find("VLIBCFileGetKeyValue(KERNEL_MODULES_CORE) failed[0x0103 "));
    EXPECT_EQ("get modules name for load failed", messages[1]);
    EXPECT_EQ(0u, messages[2].find("GetIptableModulesName(pslModNames) failed[0x"));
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
