// Whether a pid (from a pid file) still belongs to the named program.
#include "TestRoot.hpp"

#include "lumoplatform/lumoproc.h"

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

// Checks VLIBCProcNameMatch against this very process, whose names are read from /proc, then
// against wrong names, invalid pids and a finished child.
TEST(PlatformProcNameTest, MatchesCommOrArgv0OfALiveProcess)
{
    std::string comm;
    // The kernel cuts comm to 15 characters, so it can differ from the base name of argv[0];
    // either must match.
    std::getline(std::ifstream("/proc/self/comm"), comm);
    std::string argv0;
    std::getline(std::ifstream("/proc/self/cmdline"), argv0, '\0');
    std::string base = argv0.substr(argv0.find_last_of('/') + 1);

    EXPECT_EQ(1, VLIBCProcNameMatch(getpid(), comm.c_str()));
    EXPECT_EQ(1, VLIBCProcNameMatch(getpid(), base.c_str()));
    EXPECT_EQ(0, VLIBCProcNameMatch(getpid(), "upnpd"));
    EXPECT_EQ(0, VLIBCProcNameMatch(getpid(), ""));
    EXPECT_EQ(0, VLIBCProcNameMatch(getpid(), nullptr));
    EXPECT_EQ(0, VLIBCProcNameMatch(0, comm.c_str()));
    EXPECT_EQ(0, VLIBCProcNameMatch(-1, comm.c_str()));

    pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    // Reaping the child first removes its /proc entry, so no zombie is left to match.
    waitpid(child, nullptr, 0);
    EXPECT_EQ(0, VLIBCProcNameMatch(child, comm.c_str()));
}
