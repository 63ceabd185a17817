// The router mappings a save changes stay on the journal until its rule file names them: what a
// save killed or stopped before that left is put back as the rule file says by the next save,
// the rule daemon or the command's stop path, and nothing the journal does not name is touched.
#include "SaveFixture.hpp"

#include "../../src/liblumoportmap/SaveSupport.hpp"

#include "lumoplatform/Journal.hpp"
#include "lumoplatform/SimRouter.hpp"
#include "lumoportmap/RouterPortMapProtocol.h"
#include "lumoportmap/SaveMappings.hpp"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using lumotest::DeviceMappings;
using lumotest::kDevice;
using lumotest::kGw;
using lumotest::kOtherHost;
using lumotest::MakeRule;
using lumotest::Mapped;
using lumotest::OpArray;
using lumotest::RuleSection;
using lumotest::SaveTest;

namespace {

enum class Via { Upnp, Natpmp };

class StoppedSaveTest : public SaveTest {
protected:
    // A save that dies right before it writes its rule file, as a kill there leaves it: the apply
    // step of the save in a child that exits without ending the save's journal scope.
    void KilledBeforeTheRuleFile(const std::vector<LUMO_ROUTER_RULE> &rules, Via via = Via::Upnp)
    {
        ASSERT_EQ(0, lumotest::InChild([&] {
            new lumo::savemap::SaveScope();  // never ended: the process dies with it
            OpArray ops(rules);
            std::unique_ptr<RouterPortMapProtocol> protocol;
            if (via == Via::Upnp)
                protocol.reset(new RouterPortMapProtocolUpnp(nullptr));
            else
                protocol.reset(new RouterPortMapProtocolNatpmp());
            return PortMappingApplyRules(*protocol, ops.n, ops.ops, nullptr, nullptr, nullptr, nullptr) == 0 ? 0 : 1;
        }));
    }
    // A save that completes with these rules (the rule file names them afterwards).
    void Saved(std::vector<LUMO_ROUTER_RULE> rules)
    {
        LUMO_ROUTER_SAVE_RULE_RESULT result{};
        ASSERT_EQ(0, VLibSaveRules(kGw, static_cast<int>(rules.size()), rules.data(), nullptr, true, &result, nullptr,
                                   nullptr));
    }
    std::string JournalText() const { return root.ReadFile(LUMO_JOURNAL_FILE); }
    bool JournalNamesSaveMappings() const { return JournalText().find(lumo::savemap::kKind) != std::string::npos; }
};

// The fault: a save killed after the router made its mapping and before the rule file named it
// left that mapping for good (the next save knew nothing of it). Now the next save removes it,
// and leaves alone what the journal does not name: this device's mapping of another program and
// another host's mapping on a port the killed save had mapped.
TEST_F(StoppedSaveTest, NextSaveRemovesWhatAKilledSaveMappedWithoutTheRuleFile)
{
    Saved({MakeRule("tcp", "80", "8080")});
    KilledBeforeTheRuleFile(
        {MakeRule("tcp", "80", "8080"), MakeRule("tcp", "90", "9090"), MakeRule("udp", "91", "9191")});
    ASSERT_EQ((Mapped{{8080, "tcp", 80}, {9090, "tcp", 90}, {9191, "udp", 91}}), DeviceMappings());
    ASSERT_TRUE(JournalNamesSaveMappings());
    lumo::sim::PlantMapping({9191, "UDP", 91, kOtherHost, "", 0});  // another host took the port meanwhile
    lumo::sim::PlantMapping({7070, "TCP", 70, kDevice, "", 0});      // another program of this device

    Saved({MakeRule("tcp", "80", "8080")});
    EXPECT_EQ((Mapped{{7070, "tcp", 70}, {8080, "tcp", 80}}), DeviceMappings());
    EXPECT_TRUE(lumo::sim::HasMapping(9191, "udp", kOtherHost));
    EXPECT_FALSE(JournalNamesSaveMappings()) << JournalText();
    EXPECT_TRUE(root.Logged("mapping 9090/tcp -> 192.168.77.10:90 left by a stopped save removed: no rule names it"));
}

// A killed save that had removed a mapping the rule file still names (it was moving the rule to
// another router port): the command's stop path puts the removed one back and takes the new one
// off, so the router holds what the rule file says.
TEST_F(StoppedSaveTest, StopPathPutsTheRouterBackAsTheRuleFileSays)
{
    root.WriteFile("/etc/portforward/settings.conf", "upnp_igd_url=\"http://192.168.77.1:5000/rootDesc.xml\"\n");
    Saved({MakeRule("tcp", "80", "8080")});
    KilledBeforeTheRuleFile({MakeRule("tcp", "80", "8081")});
    ASSERT_EQ((Mapped{{8081, "tcp", 80}}), DeviceMappings());

    lumo::savemap::TakeBackAfterStop();
    EXPECT_EQ((Mapped{{8080, "tcp", 80}}), DeviceMappings());
    EXPECT_EQ((std::vector<std::string>{"on tcp 80 -> 8080"}), lumotest::StoredRules());
    EXPECT_FALSE(JournalNamesSaveMappings()) << JournalText();
}

// A router that cannot say what it holds: the entry stays, and a later session settles it.
TEST_F(StoppedSaveTest, EntryStaysWhileTheRouterCannotAnswerForIt)
{
    KilledBeforeTheRuleFile({MakeRule("tcp", "90", "9090")});
    lumo::sim::SetLookupFails(9090, "tcp", true);
    Saved({});
    EXPECT_TRUE(lumo::sim::HasMapping(9090, "tcp", kDevice));
    EXPECT_TRUE(JournalNamesSaveMappings());

    lumo::sim::SetLookupFails(9090, "tcp", false);
    Saved({});
    EXPECT_FALSE(lumo::sim::HasMapping(9090, "tcp"));
    EXPECT_FALSE(JournalNamesSaveMappings()) << JournalText();
}

// NAT-PMP has no table to ask: a mapping no rule names by its device port goes, one a rule names
// stays for natpmpd.
TEST_F(StoppedSaveTest, NatpmpSaveRemovesWhatAKilledSaveMappedWithoutTheRuleFile)
{
    RouterConf("no", "yes");
    Saved({MakeRule("tcp", "80", "8080")});
    KilledBeforeTheRuleFile({MakeRule("tcp", "80", "8080"), MakeRule("tcp", "90", "9090")}, Via::Natpmp);
    ASSERT_TRUE(lumo::sim::HasMapping(9090, "tcp", kDevice));

    Saved({MakeRule("tcp", "80", "8080")});
    EXPECT_FALSE(lumo::sim::HasMapping(9090, "tcp"));
    EXPECT_TRUE(lumo::sim::HasMapping(8080, "tcp", kDevice));
    EXPECT_FALSE(JournalNamesSaveMappings()) << JournalText();
}

// A completed save leaves nothing on the journal; one stopped in the middle changes nothing more
// on the router, keeps the rule file, and hands what it changed to the stop path.
TEST_F(StoppedSaveTest, CompletedSaveLeavesNoEntryAndAStoppedOneKeepsTheRuleFile)
{
    Saved({MakeRule("tcp", "80", "8080"), MakeRule("tcp", "90", "9090")});
    EXPECT_FALSE(JournalNamesSaveMappings()) << JournalText();

    int code = lumotest::InChild([] {
        lumo::journal::RequestStop();
        LUMO_ROUTER_RULE rules[] = {MakeRule("tcp", "70", "7070")};
        LUMO_ROUTER_SAVE_RULE_RESULT result{};
        return VLibSaveRules(kGw, 1, rules, nullptr, true, &result, nullptr, nullptr) == 0 ? 1 : 0;
    });
    EXPECT_EQ(0, code) << "a stopped save reports failure";
    EXPECT_EQ((Mapped{{8080, "tcp", 80}, {9090, "tcp", 90}}), DeviceMappings());
    EXPECT_EQ((std::vector<std::string>{"on tcp 80 -> 8080", "on tcp 90 -> 9090"}), lumotest::StoredRules());
}

// A save stopped between its rule file and its daemon's start: the stop path starts the daemon
// that keeps the file's rules, and leaves a running one alone.
TEST_F(StoppedSaveTest, StopPathStartsTheRuleDaemonTheRuleFileNeeds)
{
    root.WriteFile(LUMO_PF_RULE_CONF, RuleSection(1, "tcp", "80", "8080"));
    const std::string marker = root.Path("/tmp/upnpd.started");
    root.InstallProgram(LUMO_SYSTEMCTL, "echo \"$*\" >> \"" + root.Path("/calls/systemctl.log") + "\"\n" +
                                            "[ \"$*\" = \"start upnpd\" ] && touch \"" + marker + "\"\n" +
                                            "[ \"$*\" = \"is-active upnpd\" ] && [ ! -f \"" + marker +
                                            "\" ] && exit 1\nexit 0");
    lumo::KeepRuleDaemonAfterStop();
    EXPECT_EQ((std::vector<std::string>{"is-active upnpd", "start upnpd", "is-active upnpd", "enable upnpd"}),
              Systemctl());
    root.Remove("/calls/systemctl.log");
    lumo::KeepRuleDaemonAfterStop();
    EXPECT_EQ(std::vector<std::string>{"is-active upnpd"}, Systemctl()) << "a running daemon is left alone";

    root.WriteFile(LUMO_PF_RULE_CONF, RuleSection(1, "tcp", "80", "8080", false));
    root.Remove(marker);
    root.Remove("/calls/systemctl.log");
    lumo::KeepRuleDaemonAfterStop();
    EXPECT_EQ(std::vector<std::string>{}, Systemctl()) << "no enabled rule, no daemon";
}

// The journal calls the save relies on: several entries in one write, forgotten together, or
// handed to the next sweep as if their owner had ended.
TEST_F(StoppedSaveTest, JournalNotesForgetsAndReleasesEntriesTogether)
{
    std::vector<long> ids = lumo::journal::NoteAll("test kind", {{"a"}, {"b"}, {"c"}});
    ASSERT_EQ(3u, ids.size());
    EXPECT_TRUE(lumo::journal::DeadOfKind("test kind").empty());
    ASSERT_TRUE(lumo::journal::Release({ids[1]}));
    std::vector<lumo::journal::Entry> dead = lumo::journal::DeadOfKind("test kind");
    ASSERT_EQ(1u, dead.size());
    EXPECT_EQ(std::vector<std::string>{"b"}, dead[0].args);
    ASSERT_TRUE(lumo::journal::ForgetAll(ids));
    EXPECT_EQ("", JournalText());
}

// The stop path ends a watched worker's whole group before it undoes anything, so that nothing
// changes behind the undo.
TEST_F(StoppedSaveTest, StopPathKillsAWatchedWorkerGroupFirst)
{
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    int code = lumotest::InChild([&] {
        pid_t worker = fork();
        if (worker == 0) {
            setpgid(0, 0);
            if (fork() == 0) {  // a program the worker started, in its group
                pid_t self = getpid();
                ssize_t ignored = write(pipeFds[1], &self, sizeof(self));
                (void)ignored;
                pause();
                _exit(0);
            }
            pause();
            _exit(0);
        }
        setpgid(worker, worker);
        pid_t grandchild = 0;
        if (read(pipeFds[0], &grandchild, sizeof(grandchild)) != sizeof(grandchild))
            return 2;
        lumo::journal::KillOnStop(worker);
        lumo::journal::StopAndUndoOwn();
        bool workerGone = !lumo::journal::Alive({worker, 0});
        int status = 0;
        waitpid(worker, &status, 0);
        for (int i = 0; i < 40 && kill(grandchild, 0) == 0; ++i)
            usleep(50 * 1000);
        bool programGone = kill(grandchild, 0) != 0;
        return workerGone && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && programGone ? 0 : 1;
    });
    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_EQ(0, code);
}

}  // namespace
