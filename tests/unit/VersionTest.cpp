// One project version: the headers, the loaded library, the command and the pkg-config file agree.
#include "TestRoot.hpp"

#include "lumoportmap/Version.h"

#include <fstream>
#include <string>
#include <vector>

namespace {

// Checks that every place publishing the project version gives the same text, with
// LUMOPORTMAP_VERSION as the reference. PkgConfigVersion takes the rest of the first "Version: "
// line of lumoportmap.pc in the build directory; a missing file or line gives an empty text, which
// then fails the comparison. The command is run as a program and judged by exit status and output.
std::string PkgConfigVersion()
{
    std::ifstream in(std::string(LUMO_BINARY_DIR) + "/lumoportmap.pc");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Version: ", 0) == 0)
            return line.substr(9);
    return "";
}

}  // namespace

TEST(Version, HeadersLibraryAndPkgConfigAgree)
{
    const std::string parts = std::to_string(LUMOPORTMAP_VERSION_MAJOR) + "." +
                              std::to_string(LUMOPORTMAP_VERSION_MINOR) + "." +
                              std::to_string(LUMOPORTMAP_VERSION_PATCH);
    EXPECT_EQ(parts, LUMOPORTMAP_VERSION);
    // Both sides may be C strings, so the characters are compared rather than the pointers.
    EXPECT_STREQ(LUMOPORTMAP_VERSION, LumoPortMapVersion());
    EXPECT_EQ(LUMOPORTMAP_VERSION, PkgConfigVersion());
}

TEST(Version, CommandPrintsItAlone)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        bool version;
    };
    const Case cases[] = {
        {{"--version"}, 0, true},
        {{"--version", "--help"}, 255, false},  // not a lone --version: an unknown option
        {{"--versions"}, 255, false},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        // The program path goes into a copy, so c.args[0] still names the tested option in the
        // failure message.
        args.insert(args.begin(), LUMO_CMD_PATH);
        std::string out;
        EXPECT_EQ(c.status, lumotest::RunCapture(args, out)) << c.args[0];
        if (c.version)
            EXPECT_EQ(std::string("lumoportmap ") + LUMOPORTMAP_VERSION + "\n", out);
        else
            EXPECT_EQ(0u, out.rfind("Usage: ", 0)) << out;
    }
}
