#include "Log.hpp"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace portcheck {

void Log(const char *format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // One write per line, so lines of a busy server never interleave.
    fprintf(stderr, "%s portcheckd: %s\n", stamp, line);
}

}  // namespace portcheck
