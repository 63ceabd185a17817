// The UPnP compatibility test against miniupnpd: the whole run once, with the upload of its
// result to a report server in the internet namespace that checks digest authentication; and
// a run stopped from another process. Neither may leave a mapping or a firewall opening.
#include "ClientFixture.hpp"

#include "lumoportmap/RouterUpnpDBUserWriter.h"
#include "lumoportmap/RunningTask.h"
#include "lumoportmap/UpnpCompatibility.h"

#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>

namespace lumoit {
namespace {

using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Runs the compatibility test against the testbed router and checks its result, its callbacks, its
// log and what it leaves on the router. The first test then records the result, uploads it through
// ReportServer, unpacks the stored package and repeats the upload with a wrong password. The
// second forks a child to do the run, follows it through a pipe and stops it from the parent. The
// fixture compares the router's mappings for the device address before and after, so a leftover of
// either test shows up in TearDown.
const int kReportPort = 8089;

// The report server (tests/integration/report_server.py) in the internet namespace.
class ReportServer {
public:
    // Keeps a reference to the testbed, which must outlive the server object. The directory must
    // exist already, as Start creates the account file in it.
    ReportServer(const Testbed &bed, const std::string &dir) : bed_(bed), dir_(dir) {}
    ~ReportServer()
    {
        // With pid_ at -1, kill would signal every process it may reach, so the guard matters when
        // Start was not called or fork failed. waitpid reaps the child, so no zombie is left.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The account goes to a file of its own, not to a command line.
    bool Start(const std::string &user, const std::string &password)
    {
        // Mode 0600 keeps the account readable by its owner alone, and O_CLOEXEC keeps the
        // descriptor out of the program started below.
        int fd = open((dir_ + "/account").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::string text = user + "\n" + password + "\n";
        // A short write counts as a failure, since half an account would only show up later as a
        // refused upload.
        bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0)
            close(fd);
        if (!written)
            return false;
        std::string ns = bed_.Namespace("internet");
        std::string address = bed_.Env("INTERNET_IP");
        std::string port = std::to_string(kReportPort);
        // Empties the stdio buffers before the fork, so the child does not inherit a copy of
        // pending output.
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // ip enters the namespace and then replaces itself with python3, so pid_ remains the
            // server's own pid and the destructor's SIGTERM reaches it.
            execl("/usr/sbin/ip", "ip", "netns", "exec", ns.c_str(), "/usr/bin/python3", LUMO_REPORT_SERVER_SCRIPT,
                  address.c_str(), port.c_str(), dir_.c_str(), (char *)nullptr);
            // Reached only when execl fails; _exit keeps the child from running the test program's
            // exit handlers.
            _exit(127);
        }
        // Up to 15 s: python starts slowly on a loaded machine.
        for (int i = 0; i < 300; ++i) {
            // The ready file is the server's signal that it can be used; 300 polls of 50 ms make
            // the 15 s. On a timeout pid_ stays set, so the destructor still ends the child.
            if (access((dir_ + "/ready").c_str(), F_OK) == 0)
                return true;
            usleep(50000);
        }
        return false;
    }
    std::string Url() const { return "http://" + bed_.Env("INTERNET_IP") + ":" + std::to_string(kReportPort) + "/upload"; }
    Strings Requests() const { return Lines(dir_ + "/requests"); }
    std::string Stored(const std::string &name) const { return dir_ + "/upload/" + name; }

    static Strings Lines(const std::string &path)
    {
        Strings lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    const Testbed &bed_;
    std::string dir_;
    pid_t pid_ = -1;
};

class CompatibilityOnTestbed : public DeviceFirewallTest {
protected:
    void SetUp() override
    {
        DeviceFirewallTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function alone, so it has
        // to be checked here before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(Ours().empty()) << "the device has mappings at the start: " << Describe(RouterMappings());
    }
    void TearDown() override
    {
        if (!IsSkipped()) {
            EXPECT_TRUE(Ours().empty()) << "mappings were left behind: " << Describe(RouterMappings());
            // Accepts 0 or a negative value, meaning that no process is registered as running the
            // test.
            EXPECT_GT(1, GetRunningTask(PF_RUNNING_TASK_COMPATIBILITY_TEST));
        }
        DeviceFirewallTest::TearDown();
    }
    // The router's mappings whose client is the device; those of other clients are ignored.
    std::vector<RouterMapping> Ours() const
    {
        std::vector<RouterMapping> out;
        for (const RouterMapping &m : RouterMappings())
            if (m.client == bed.DeviceIp())
                out.push_back(m);
        return out;
    }
};

// Port of a description URL "http://host:port/path".
int IgdPort(const std::string &url)
{
    size_t colon = url.find(':', url.find("//") + 2);
    return colon == std::string::npos ? 80 : atoi(url.c_str() + colon + 1);
}

struct Seen {
    std::vector<int> stages;
    int lastMaxRules = 0;
};

// Adds a stage only when it differs from the one before, because the callback repeats a stage: the
// capacity test reports 60 again as its rule count grows, yet 60 is listed once.
void Record(const LUMO_ROUTER_TEST_COMPATIBILITY_RESULT *r, void *data)
{
    Seen *seen = static_cast<Seen *>(data);
    if (seen->stages.empty() || seen->stages.back() != r->progress)
        seen->stages.push_back(r->progress);
    seen->lastMaxRules = r->record.nMaxRules;
}

TEST_F(CompatibilityOnTestbed, WholeTestAgainstMiniupnpdAndUploadOfItsResult)
{
    // Fetched apart from the run, so the expected brand, model and version come from the router's
    // own description and not from the code under test.
    std::string description = FetchDescription();
    LUMO_ROUTER_TEST_COMPATIBILITY_RESULT result;
    Seen seen;
    Clock::time_point start = Clock::now();
    ASSERT_EQ(0, VLibTestUpnpCompatibility(&result, Record, &seen, true));
    long seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    RecordProperty("compatibility_test_seconds", static_cast<int>(seconds));
    std::printf("compatibility test against miniupnpd: %ld s\n", seconds);

    EXPECT_EQ(100, result.progress);
    EXPECT_EQ((std::vector<int>{10, 20, 30, 60, 100}), seen.stages);
    EXPECT_FALSE(result.record.blNoPortMapped);
    EXPECT_EQ(FirstElementText(description, "manufacturer"), result.record.szBrand);
    EXPECT_EQ(FirstElementText(description, "modelName"), result.record.szModel);
    EXPECT_EQ(FirstElementText(description, "modelNumber"), result.record.szVersion);
    // miniupnpd allows every port to the device and sets no rule limit of its own.
    EXPECT_STREQ("yes", result.record.szSupport);
    EXPECT_TRUE(result.record.blSupportChangePort);
    EXPECT_EQ(100, result.record.nMaxRules);
    // The one same-port failure is the router's own: miniupnpd listens on its IGD port and
    // refuses to map it (729, conflict with other mechanisms).
    std::vector<int> ownPorts;
    int igdPort = IgdPort(bed.IgdUrl());
    // Leaves ownPorts empty when the IGD port is not among the tested ports; the checks below
    // handle both cases.
    for (int32_t e : rgCompatibilityTestPorts)
        if (e == igdPort)
            ownPorts.push_back(e);
    EXPECT_EQ(ownPorts, std::vector<int>(result.record.rgFailPorts, result.record.rgFailPorts + result.record.nFailPorts));
    char fixedLine[160];
    // With one refused port the line reads successNumber=58 and nSuccessPortion=0.983051 (58 /
    // 59); with none it reads 59 and 1.000000.
    snprintf(fixedLine, sizeof(fixedLine),
             "fixed port result, successNumber=%zu matchedNumber=0 nTestPorts=59 nSuccessPortion=%f",
             59 - ownPorts.size(), (59 - ownPorts.size()) / 59.0);
    EXPECT_TRUE(root.Logged(fixedLine)) << fixedLine;
    EXPECT_TRUE(Ours().empty());

    // Recorded for upload, then sent to the report server.
    ASSERT_EQ(0, VLibWriteRecordIntoUpnpDB(&result.record));
    root.MakeDir("/srv/report");
    ReportServer server(bed, root.Path("/srv/report"));
    // The quote in the password makes the settings reader prove its unescaping: the file holds a
    // backslash before it, and the digest matches only if that backslash is removed again.
    const std::string password = "it-" + std::to_string(getpid()) + "-s3cr\"et";
    ASSERT_TRUE(server.Start("lumo-it", password)) << "the report server did not start";
    root.WriteFile("/etc/portforward/settings.conf", "report_server=\"" + server.Url() +
                                                         "\"\nupload_user=\"lumo-it\"\nupload_password=\"it-" +
                                                         std::to_string(getpid()) + "-s3cr\\\"et\"\n",
                   0600);
    root.MakeDir("/bin");
    ASSERT_EQ(0, symlink("/usr/bin/tar", root.Path("/bin/tar").c_str()));
    root.MakeDir("/usr/bin");
    ASSERT_EQ(0, symlink("/usr/bin/curl", root.Path("/usr/bin/curl").c_str()));
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    root.MakeDir("/work");
    ASSERT_EQ(0, chdir(root.Path("/work").c_str()));
    // The working directory is restored before the result is asserted, so a failed upload does not
    // leave the test process inside the temporary root.
    int uploaded = VLibUploadCompatibilityResult();
    ASSERT_EQ(0, chdir(cwd));
    ASSERT_EQ(0, uploaded);

    // A digest challenge first, then the authenticated upload; the password was on no command line.
    Strings requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    for (const auto &r : requests)
        EXPECT_EQ(std::string::npos, r.find("cmdline-leak")) << "the password was on a command line";
    EXPECT_EQ("401 challenge", requests[0]);
    ASSERT_EQ(0u, requests[1].find("200 stored ")) << requests[1];
    // "200 stored " is 11 characters long; the rest of the line is the package's file name.
    std::string package = requests[1].substr(11);
    EXPECT_EQ(0u, package.find(std::string(result.record.szBrand).substr(0, 3))) << package;

    // The package holds the three files as the result says.
    root.MakeDir("/unpacked");
    std::string out;
    ASSERT_EQ(0, lumotest::RunCapture({"/usr/bin/tar", "-xzf", server.Stored(package), "-C", root.Path("/unpacked")},
                                      out));
    EXPECT_EQ((Strings{"tmp", "upload_version"}), root.List("/unpacked"));
    EXPECT_EQ((Strings{"router.conf", "upnp_test.progress"}), root.List("/unpacked/tmp"));
    EXPECT_EQ("support=\"yes\"\nsupport_change_port=\"yes\"\nmax=\"100\"\n",
              root.ReadFile("/unpacked/tmp/upnp_test.progress"));
    EXPECT_EQ("brand=\"" + std::string(result.record.szBrand) + "\"\nmodel=\"" + result.record.szModel +
                  "\"\nversion=\"" + result.record.szVersion + "\"\nrouter_type=\"upnp\"\nfail_ports=\"" +
                  (ownPorts.empty() ? std::string() : std::to_string(ownPorts[0])) + "\"\n",
              root.ReadFile("/unpacked/tmp/router.conf"));
    EXPECT_EQ("version=\"2\"\n", root.ReadFile("/unpacked/upload_version"));

    // A wrong password is refused and nothing more is stored.
    root.WriteFile("/etc/portforward/settings.conf",
                   "report_server=\"" + server.Url() + "\"\nupload_user=\"lumo-it\"\nupload_password=\"wrong\"\n", 0600);
    ASSERT_EQ(0, chdir(root.Path("/work").c_str()));
    uploaded = VLibUploadCompatibilityResult();
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ(-1, uploaded);
    requests = server.Requests();
    // Two requests of the first upload plus a challenge and a refusal of this one, so the refusal
    // has index 3.
    ASSERT_EQ(4u, requests.size());
    EXPECT_EQ("401 refused", requests[3]);
    EXPECT_TRUE(root.Logged("upload upnp router info failed"));

    // No account file is left, and the password is in no log line.
    for (const auto &name : root.List("/tmp"))
        EXPECT_NE(0u, name.find("lumo_upload_")) << name;
    // Searches for the part of the password before its quote, which is spelled alike in the
    // escaped and the plain form.
    for (const auto &line : root.LogLines())
        EXPECT_EQ(std::string::npos, line.find("s3cr")) << line;
}

TEST_F(CompatibilityOnTestbed, StopFromAnotherProcessEndsTheRunWithinSeconds)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // Tells the parent each capacity step.
        auto callback = [](const LUMO_ROUTER_TEST_COMPATIBILITY_RESULT *r, void *data) {
            // The callback captures nothing, so it converts to a plain function pointer; the
            // pipe's descriptor arrives through data. An int is far below PIPE_BUF, so the write
            // is atomic and the parent reads whole numbers.
            if (r->progress == 60) {
                int n = r->record.nMaxRules;
                ssize_t ignored = write(*static_cast<int *>(data), &n, sizeof(n));
                (void)ignored;
            }
        };
        LUMO_ROUTER_TEST_COMPATIBILITY_RESULT result;
        int ret = VLibTestUpnpCompatibility(&result, callback, &fds[1], true);
        // Turns the expected -1 into exit status 0. _exit also keeps the child from running the
        // fixture's TearDown, which belongs to the parent.
        _exit(ret == -1 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    // Without this close the parent would hold a write end itself and would not see end of file
    // when the child dies early.
    close(fds[1]);
    // Waits (at most 90 s) for the run to hold ten capacity mappings.
    int n = 0;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(90);
    while (n < 10 && Clock::now() < deadline) {
        struct pollfd p = {fds[0], POLLIN, 0};
        // A poll that times out after 1 s just goes round again until the deadline. End of file
        // gives a short read and ends the loop with n at its last value.
        if (poll(&p, 1, 1000) == 1 && read(fds[0], &n, sizeof(n)) != static_cast<ssize_t>(sizeof(n)))
            break;
    }
    // The read end stays open until the child has ended: its callback still writes.
    EXPECT_GE(n, 10) << "the run did not reach the capacity test";
    // The running task is registered under the pid of the child, which is how the stop call in
    // this process can find it.
    EXPECT_EQ(child, GetRunningTask(PF_RUNNING_TASK_COMPATIBILITY_TEST));
    EXPECT_FALSE(Ours().empty());

    Clock::time_point start = Clock::now();
    EXPECT_EQ(0, VLibStopTestUpnpCompatibility());
    long seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    std::printf("stop of a running compatibility test: %ld s\n", seconds);
    EXPECT_LE(seconds, 10);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    close(fds[0]);
    // Closing the read end any earlier could have killed the child by SIGPIPE, which would show
    // here as a signal and not as an exit.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the stopped run did not return -1: status " << status << (WIFSIGNALED(status) ? " (signal)" : "");
    EXPECT_GT(1, GetRunningTask(PF_RUNNING_TASK_COMPATIBILITY_TEST));
}

}  // namespace
}  // namespace lumoit
