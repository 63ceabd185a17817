// The two log sinks: syslog, plus one line per message in LUMO_PF_LOG_FILE when it is set.
#include "lumoplatform/lumolog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

struct Capture {
    std::mutex mutex;
    bool on = false;
    int maxLevel = 0;
    std::vector<std::string> messages;
};

Capture &TheCapture()
{
    static Capture capture;
    return capture;
}

void CaptureMessage(int level, const std::string &text)
{
    Capture &c = TheCapture();
    std::lock_guard<std::mutex> guard(c.mutex);
    if (c.on && (level & LOG_PRIMASK) <= c.maxLevel)
        c.messages.push_back(text);
}

void OpenSyslogOnce()
{
    static bool opened = false;
    if (!opened) {
        openlog("lumoportmap", LOG_PID, LOG_USER);
        opened = true;
    }
}

// One write with O_APPEND keeps lines of concurrent processes whole.
void AppendToLogFile(int level, const char *message)
{
    const char *path = getenv("LUMO_PF_LOG_FILE");
    if (path == nullptr || *path == '\0')
        return;
    std::string line = std::to_string(level) + " " + message + "\n";
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
}

void Emit(int level, const char *format, va_list args)
{
    char stackBuf[2048];
    va_list copy;
    va_copy(copy, args);
    int needed = vsnprintf(stackBuf, sizeof(stackBuf), format, copy);
    va_end(copy);
    if (needed < 0)
        return;
    std::string heapBuf;
    const char *message = stackBuf;
    if (static_cast<size_t>(needed) >= sizeof(stackBuf)) {
        heapBuf.resize(static_cast<size_t>(needed) + 1);
        vsnprintf(&heapBuf[0], heapBuf.size(), format, args);
        heapBuf.resize(static_cast<size_t>(needed));
        message = heapBuf.c_str();
    }
    // Messages may end with "\n" (a few do); the file keeps one line per message.
    std::string text(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    OpenSyslogOnce();
    syslog(level & LOG_PRIMASK, "%s", text.c_str());
    AppendToLogFile(level, text.c_str());
    CaptureMessage(level, text);
}

}  // namespace

void lumo::LogCaptureBegin(int maxLevel)
{
    Capture &c = TheCapture();
    std::lock_guard<std::mutex> guard(c.mutex);
    c.on = true;
    c.maxLevel = maxLevel;
    c.messages.clear();
}

std::vector<std::string> lumo::LogCaptureEnd()
{
    Capture &c = TheCapture();
    std::lock_guard<std::mutex> guard(c.mutex);
    c.on = false;
    std::vector<std::string> out;
    out.swap(c.messages);
    return out;
}

extern "C" {

void LUMORouterDebugLog(int level, const char *szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    Emit(level, szFormat, args);
    va_end(args);
}

void LUMOPFDLog(int level, const char *szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    Emit(level, szFormat, args);
    va_end(args);
}

}  // extern "C"
