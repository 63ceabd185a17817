// Syntax version that the installed router-script tool understands.
#include "lumoportmap/RouterDB.h"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/vlibc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Runs the router-script tool with --version and parses the number after '=' on the line that
// begins with the key; -1 stands when the tool cannot be started or prints no such line.
const char kTool[] = "/usr/lumo/bin/lumoportforward";
const char kKey[] = "syntax version";
}  // namespace

int IGetCurrSyntaxVersion()
{
    char *argv[] = {const_cast<char *>(kTool), const_cast<char *>("--version"), nullptr};
    FILE *out = VLIBCPopenv(kTool, "r", argv);
    if (out == nullptr) {
        LUMOPFDLog(3, "(%s:%d)popen lumoportforward error", LUMO_POS);
        return -1;
    }
    int version = -1;
    char *line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, out) >= 0) {
        // sizeof counts the closing null, so one less compares only the 14 characters of the key.
        if (strncmp(line, kKey, sizeof(kKey) - 1) != 0)
            continue;
        const char *eq = strchr(line + sizeof(kKey) - 1, '=');
        if (eq != nullptr)
            version = static_cast<int>(strtol(eq + 1, nullptr, 10));
    }
    free(line);
    VLIBCPclose(out);
    return version;
}
