// Fake daemons for tests of code that starts, signals and stops programs by name.
//
// A fake daemon is a /bin/sh script installed under the test root; its process name (comm) is
// its file name, so name look-ups find it as they would find the real program. It records in
// <root>/calls/<name>.events one line per event, "start PID", "HUP PID" and "TERM PID", appends
// its pid to <root>/calls/<name>.pids and, when given one, writes its pid file. It ends on
// SIGTERM, and by itself after about two minutes should a test leave it behind.
//
// Name look-ups see every process of the machine, so the fixture serialises these tests across
// every test process of the machine (LockDaemonNames) and skips, saying why, when a
// process of one of these names runs that a test did not start. Teardown kills, by pid, every
// fake daemon the test started.
#ifndef LUMO_TESTS_FAKEDAEMONS_HPP
#define LUMO_TESTS_FAKEDAEMONS_HPP

#include "TestRoot.hpp"

#include "lumoplatform/lumoproc.h"
#include "lumoplatform/vlibc.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lumotest {

// Serialises the tests that start, look up or stop processes by the daemons' names. Such look-ups
// see the whole machine, so the lock is machine-wide (every build tree, every worktree); the
// build directory's lock serves where /run/lock cannot be written. A descriptor, or -1.
inline int LockDaemonNames()
{
    int fd = open("/run/lock/lumoportmap-daemon-names.lock", O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        fd = open(LUMO_BINARY_DIR "/fake-daemon-tests.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

class DaemonTest : public RootTest {
protected:
    // Names whose processes the code under test may signal or stop.
    static std::vector<std::string> ManagedNames() { return {"upnpd", "natpmpd", "lumoportforward", "bystander"}; }

    void SetUp() override
    {
        lockFd_ = LockDaemonNames();
        ASSERT_LE(0, lockFd_);
        root.MakeDir("/var/run");
        for (const auto &name : ManagedNames())
            if (VLIBCIsProcAlive(name.c_str()))
                GTEST_SKIP() << "a process named " << name
                             << " runs on this machine; these tests start and stop processes of that name";
    }

    void TearDown() override
    {
        std::vector<pid_t> started;
        for (const auto &name : ManagedNames())
            for (pid_t pid : Pids(name))
                if (VLIBCProcNameMatch(pid, name.c_str())) {
                    kill(pid, SIGKILL);
                    started.push_back(pid);
                }
        WaitFor([&] {
            for (pid_t pid : started)
                if (VLIBCProcAlive(pid))
                    return false;
            return true;
        });
        if (lockFd_ >= 0)
            close(lockFd_);
    }

    // Installs the fake daemon at a logical program path; pidFile "" writes none.
    void InstallFakeDaemon(const std::string &program, const std::string &pidFile = "") const
    {
        std::string name = program.substr(program.find_last_of('/') + 1);
        std::string calls = root.Path("/calls/" + name);
        std::string body = "trap 'echo \"HUP $$\" >> \"" + calls + ".events\"' HUP\n" +
                           "trap 'echo \"TERM $$\" >> \"" + calls + ".events\"; kill $c 2>/dev/null; exit 0' TERM\n" +
                           "echo $$ >> \"" + calls + ".pids\"\n";
        if (!pidFile.empty())
            body += "echo $$ > \"" + root.Path(pidFile) + "\"\n";
        body += "echo \"start $$\" >> \"" + calls + ".events\"\n" +
                std::string("i=0\nwhile [ $i -lt 120 ]; do sleep 1 & c=$!; wait $c; i=$((i+1)); done\n");
        root.InstallProgram(program, body);
    }

    // Starts an installed fake daemon outside the code under test; its pid once it runs, or -1.
    pid_t Launch(const std::string &program) const
    {
        std::string name = program.substr(program.find_last_of('/') + 1);
        int pid = VLIBCExec(program.c_str(), 0, 0, 0, 0);
        if (pid <= 0 || !WaitForEvent(name, "start " + std::to_string(pid)))
            return -1;
        return pid;
    }

    std::vector<std::string> Events(const std::string &name) const
    {
        std::vector<std::string> lines;
        std::ifstream in(root.Path("/calls/" + name + ".events"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Every pid a fake daemon of that name ran as, in start order.
    std::vector<pid_t> Pids(const std::string &name) const
    {
        std::vector<pid_t> pids;
        std::ifstream in(root.Path("/calls/" + name + ".pids"));
        for (long pid = 0; in >> pid;)
            pids.push_back(static_cast<pid_t>(pid));
        return pids;
    }

    bool WaitForEvent(const std::string &name, const std::string &event) const
    {
        return WaitFor([&] {
            for (const auto &e : Events(name))
                if (e == event)
                    return true;
            return false;
        });
    }

    static bool WaitFor(const std::function<bool()> &done, int timeoutMs = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    int lockFd_ = -1;
};

}  // namespace lumotest

#endif
