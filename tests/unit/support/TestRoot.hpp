// Test fixture: a temporary root for LUMO_PF_ROOT, a log file for LUMO_PF_LOG_FILE, and helpers
// to lay out files, install fake programs and read what was logged.
#ifndef LUMO_TESTS_TESTROOT_HPP
#define LUMO_TESTS_TESTROOT_HPP

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lumotest {

class TestRoot {
public:
    TestRoot();
    ~TestRoot();
    TestRoot(const TestRoot &) = delete;
    TestRoot &operator=(const TestRoot &) = delete;

    const std::string &Dir() const { return dir_; }
    // Real path of a logical path under the root.
    std::string Path(const std::string &logical) const { return dir_ + logical; }

    void WriteFile(const std::string &logical, const std::string &content, int mode = 0644) const;
    std::string ReadFile(const std::string &logical) const;
    bool Exists(const std::string &logical) const;
    void Remove(const std::string &logical) const;
    void MakeDir(const std::string &logical) const;
    // Names in a directory, sorted ("." and ".." left out).
    std::vector<std::string> List(const std::string &logical) const;

    // Installs an executable at a logical path (e.g. "/sbin/iptables") running the given
    // /bin/sh script body. See FakeRecorder for the usual recording program.
    void InstallProgram(const std::string &logical, const std::string &scriptBody) const;
    // A fake program that appends its arguments (one line, space separated) to
    // <root>/calls/<name>.log, prints `output` and exits with `exitCode`.
    void InstallRecorder(const std::string &logical, const std::string &output = "", int exitCode = 0) const;
    // Lines recorded by InstallRecorder's program of that logical path.
    std::vector<std::string> Calls(const std::string &logical) const;

    // A /proc/net/route with a default route via the gateway on the interface.
    void SetDefaultRoute(const std::string &gateway, const std::string &iface = "eth0") const;

    // Log lines ("level message"), and the messages with their "(module:line)" prefix removed.
    std::vector<std::string> LogLines() const;
    std::vector<std::string> LogMessages() const;
    bool Logged(const std::string &messageWithoutPrefix) const;
    void ClearLog() const;

private:
    std::string dir_;
    std::string logFile_;
    std::string oldRoot_;
    std::string oldLog_;
    bool hadRoot_ = false;
    bool hadLog_ = false;
};

// gtest fixture owning a TestRoot.
class RootTest : public ::testing::Test {
protected:
    TestRoot root;
};

// Strips a leading "(module:line)" from a message.
std::string StripPosition(const std::string &message);

// A pid that no process has: a child that has ended and been reaped.
pid_t DeadPid();

// Runs body in a forked child; its exit status, or -1 when it was still running after the limit
// (a hang is a failure rather than a stuck test run) or did not exit normally.
int ExitStatusWithin(int seconds, const std::function<int()> &body);

// Runs a program (argv[0] is the path) and captures its standard output; returns the exit status.
int RunCapture(const std::vector<std::string> &argv, std::string &out, std::string *err = nullptr);

}  // namespace lumotest

#endif
