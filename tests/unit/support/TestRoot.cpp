/*
 * Builds a throwaway directory tree under /tmp and points two environment variables at it, then
 * puts both variables back on destruction. Helpers turn a logical path into a real one by
 * prefixing the root, and fake programs leave their arguments in files under /calls that are read
 * back later. The log lies beside the tree, and its readers strip level and position so that tests
 * compare bare messages. The functions at the end need no fixture: they fork children to get a
 * dead pid, captured output or a bounded run time.
 */
#include "TestRoot.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumotest {
namespace {

// Callback for nftw. A nonzero result stops the walk, so the first entry that cannot be removed
// leaves the rest in place.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// Works like mkdir -p: for "/tmp/r/etc" it tries /tmp, /tmp/r and /tmp/r/etc in turn. Results of
// mkdir are ignored because existing directories are normal, so a real failure shows only when a
// file is opened there. The path is built from "/", so it must be absolute.
void MakeDirs(const std::string &real)
{
    std::string partial;
    std::stringstream parts(real);
    std::string piece;
    while (std::getline(parts, piece, '/')) {
        if (piece.empty())
            continue;
        partial += "/" + piece;
        mkdir(partial.c_str(), 0755);
    }
}

std::string ParentOf(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// An unset variable and one set to nothing both return "". The flag tells them apart, which the
// destructor needs to choose between setting and unsetting.
std::string GetEnv(const char *name, bool &had)
{
    const char *v = getenv(name);
    had = v != nullptr;
    return v ? v : "";
}

// Reads until end of file or an error. On a pipe the end comes only once every write end is
// closed, the caller's own copy included.
std::string ReadAll(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

}  // namespace

TestRoot::TestRoot()
{
    // mkdtemp replaces the Xs in place, so this must be a writable array and not a string literal.
    char tmpl[] = "/tmp/lumo-test-XXXXXX";
    const char *made = mkdtemp(tmpl);
    if (made == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = made;
    // A sibling of the root, for example /tmp/lumo-test-abc123.log, so it never shows up in
    // List("/") and needs its own removal.
    logFile_ = dir_ + ".log";
    // The old values must be read before the setenv calls below replace them.
    oldRoot_ = GetEnv("LUMO_PF_ROOT", hadRoot_);
    oldLog_ = GetEnv("LUMO_PF_LOG_FILE", hadLog_);
    setenv("LUMO_PF_ROOT", dir_.c_str(), 1);
    setenv("LUMO_PF_LOG_FILE", logFile_.c_str(), 1);
    for (const char *d : {"/tmp", "/etc/portforward", "/var/lib/portforward", "/var/log/portforward", "/proc/net",
                          "/calls"})
        MakeDir(d);
}

TestRoot::~TestRoot()
{
    if (hadRoot_)
        setenv("LUMO_PF_ROOT", oldRoot_.c_str(), 1);
    else
        unsetenv("LUMO_PF_ROOT");
    if (hadLog_)
        setenv("LUMO_PF_LOG_FILE", oldLog_.c_str(), 1);
    else
        unsetenv("LUMO_PF_LOG_FILE");
    // Setting this variable to any value, even an empty one, keeps the tree and the log for
    // inspection.
    if (getenv("LUMO_KEEP_TEST_ROOT") == nullptr) {
        // FTW_DEPTH visits the contents before their directory, since remove() only takes empty
        // directories. FTW_PHYS deletes symbolic links themselves instead of walking into their
        // targets.
        nftw(dir_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        unlink(logFile_.c_str());
    }
}

void TestRoot::WriteFile(const std::string &logical, const std::string &content, int mode) const
{
    std::string real = Path(logical);
    MakeDirs(ParentOf(real));
    std::ofstream out(real, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // An explicit chmod gives exactly the requested bits, whatever the umask, and also applies to
    // a file that existed before.
    chmod(real.c_str(), static_cast<mode_t>(mode));
}

// A missing file reads as an empty string, just like an empty one; Exists tells them apart.
std::string TestRoot::ReadFile(const std::string &logical) const
{
    std::ifstream in(Path(logical), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool TestRoot::Exists(const std::string &logical) const
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(Path(logical).c_str(), &st) == 0;
}

void TestRoot::Remove(const std::string &logical) const { unlink(Path(logical).c_str()); }

void TestRoot::MakeDir(const std::string &logical) const { MakeDirs(Path(logical)); }

std::vector<std::string> TestRoot::List(const std::string &logical) const
{
    std::vector<std::string> names;
    DIR *d = opendir(Path(logical).c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    // readdir gives no particular order, so sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

void TestRoot::InstallProgram(const std::string &logical, const std::string &scriptBody) const
{
    WriteFile(logical, "#!/bin/sh\n" + scriptBody + "\n", 0755);
}

// The output goes into a file that the script prints with cat, so quotes, dollar signs and
// newlines in it need no shell escaping. Files are named after the last path component, so
// programs of the same name in two directories share them.
void TestRoot::InstallRecorder(const std::string &logical, const std::string &output, int exitCode) const
{
    std::string name = logical.substr(logical.find_last_of('/') + 1);
    std::string outFile = Path("/calls/" + name + ".out");
    WriteFile("/calls/" + name + ".out", output);
    // The script gets real paths, as the shell knows nothing of the logical root. "$*" joins
    // arguments with spaces, so "a b" as one argument looks the same as two.
    std::string body = "echo \"$*\" >> \"" + Path("/calls/" + name + ".log") + "\"\n" + "cat \"" + outFile +
                       "\"\n" + "exit " + std::to_string(exitCode);
    InstallProgram(logical, body);
}

// A program that never ran gives an empty list. Installing a recorder again changes its output but
// keeps the calls already recorded.
std::vector<std::string> TestRoot::Calls(const std::string &logical) const
{
    std::string name = logical.substr(logical.find_last_of('/') + 1);
    std::vector<std::string> lines;
    std::ifstream in(Path("/calls/" + name + ".log"));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

void TestRoot::SetDefaultRoute(const std::string &gateway, const std::string &iface) const
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    sscanf(gateway.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    char hex[16];
    snprintf(hex, sizeof(hex), "%02X%02X%02X%02X", d & 0xff, c & 0xff, b & 0xff, a & 0xff);
    std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" + iface +
        "\t00000000\t" + hex + "\t0003\t0\t0\t0\t00000000\t0\t0\t0\n" + iface + "\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
    WriteFile("/proc/net/route", table);
}

std::vector<std::string> TestRoot::LogLines() const
{
    std::vector<std::string> lines;
    std::ifstream in(logFile_);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Drops the level up to the first space, then the position: "info (conf:42)saved" becomes "saved".
// A line without a space is passed on whole.
std::vector<std::string> TestRoot::LogMessages() const
{
    std::vector<std::string> messages;
    for (const auto &line : LogLines()) {
        size_t space = line.find(' ');
        messages.push_back(StripPosition(space == std::string::npos ? line : line.substr(space + 1)));
    }
    return messages;
}

// The whole message must match; a part of it is not enough.
bool TestRoot::Logged(const std::string &messageWithoutPrefix) const
{
    for (const auto &m : LogMessages())
        if (m == messageWithoutPrefix)
            return true;
    return false;
}

void TestRoot::ClearLog() const { unlink(logFile_.c_str()); }

// Strips only when the text in the parentheses ends in a colon and digits. "(conf:42)saved" gives
// "saved", while "(none)x", "(conf:)x" and "(a:b)x" come back unchanged.
std::string StripPosition(const std::string &message)
{
    if (message.empty() || message[0] != '(')
        return message;
    size_t close = message.find(')');
    if (close == std::string::npos)
        return message;
    std::string inside = message.substr(1, close - 1);
    size_t colon = inside.find_last_of(':');
    if (colon == std::string::npos || colon + 1 >= inside.size() ||
        inside.find_first_not_of("0123456789", colon + 1) != std::string::npos)
        return message;
    return message.substr(close + 1);
}

// Once waitpid has reaped the child its pid is free, and the system may give it out again later,
// so use it soon. _exit keeps the child from running the test program's exit handlers.
pid_t DeadPid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// argv must hold at least the program's path, as execv does not search PATH. The result is 127
// when the program cannot be started, and -1 when a pipe fails or a signal ended the child.
int RunCapture(const std::vector<std::string> &argv, std::string &out, std::string *err)
{
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        close(outPipe[0]);
        close(errPipe[0]);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its write ends, or ReadAll would wait for an end of file that never
    // comes.
    close(outPipe[1]);
    close(errPipe[1]);
    // Drain stderr after stdout; the tool writes little, so pipes never fill.
    out = ReadAll(outPipe[0]);
    std::string e = ReadAll(errPipe[0]);
    close(outPipe[0]);
    close(errPipe[0]);
    if (err)
        *err = e;
    int status = 0;
    // Waiting comes after reading, since a child blocked on a full pipe would never exit.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The body runs in a copy of the process, so its changes to memory do not reach the caller. Only
// the low eight bits of its result survive: 256 comes back as 0.
int ExitStatusWithin(int seconds, const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed child so that it does not stay behind as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace lumotest
