// The two log sinks: syslog, plus one line per message in LUMO_PF_LOG_FILE when it is set.
#include "lumoplatform/lumolog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The collected messages live in a memory file, not in this process's memory: a child forked
// while collecting (the timed save's worker) adds its messages to the same file, so a front end
// shows what went wrong there too. Each message is one write, ended by a NUL.
struct Capture {
    std::mutex mutex;
    bool on = false;
    int maxLevel = 0;
    int fd = -1;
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
    if (!c.on || c.fd < 0 || (level & LOG_PRIMASK) > c.maxLevel)
        return;
    std::string record = text;
    record.push_back('\0');
    ssize_t ignored = write(c.fd, record.data(), record.size());
    (void)ignored;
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
    if (c.fd >= 0)
        close(c.fd);
    c.fd = memfd_create("lumoportmap-log-capture", MFD_CLOEXEC);
    if (c.fd >= 0 && fcntl(c.fd, F_SETFL, O_APPEND) != 0) {
        close(c.fd);
        c.fd = -1;
    }
    c.on = c.fd >= 0;
    c.maxLevel = maxLevel;
}

std::vector<std::string> lumo::LogCaptureEnd()
{
    Capture &c = TheCapture();
    std::lock_guard<std::mutex> guard(c.mutex);
    c.on = false;
    std::vector<std::string> out;
    if (c.fd < 0)
        return out;
    std::string all;
    char buf[4096];
    off_t offset = 0;
    for (ssize_t n; (n = pread(c.fd, buf, sizeof(buf), offset)) > 0; offset += n)
        all.append(buf, static_cast<size_t>(n));
    close(c.fd);
    c.fd = -1;
    for (size_t pos = 0, end; (end = all.find('\0', pos)) != std::string::npos; pos = end + 1)
        out.push_back(all.substr(pos, end - pos));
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
