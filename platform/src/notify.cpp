// Notification service: syslog, plus one line per notification in the notification log.
#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumonotify.h"
#include "lumoplatform/lumopath.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Names become fields of a one-line record: no blanks, controls, '=' or quotes.
bool IsValidName(const char *szName)
{
    if (szName == nullptr || *szName == '\0')
        return false;
    for (const char *p = szName; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c == 0x7f || c == '=' || c == '"')
            return false;
    }
    return true;
}

std::string QuoteValue(const char *szValue)
{
    std::string out = "\"";
    for (const char *p = szValue ? szValue : ""; *p; ++p) {
        switch (*p) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += *p;
        }
    }
    return out + "\"";
}

bool FormatRecord(const char *szTag, const VLIBSZHASH *pValues, std::string &record)
{
    if (!IsValidName(szTag))
        return false;
    record = szTag;
    int count = pValues ? VLIBCSzHashCount(pValues) : 0;
    for (int i = 0; i < count; ++i) {
        const char *key = VLIBCSzHashKeyAt(pValues, i);
        if (!IsValidName(key))
            return false;
        record += std::string(" ") + key + "=" + QuoteValue(VLIBCSzHashValueAt(pValues, i));
    }
    return true;
}

// A log only grows: one O_APPEND write keeps each record whole even with several writers,
// where a whole-file replace could drop a concurrent writer's line.
bool AppendRecord(const std::string &record)
{
    std::string realPath = lumo::RootPath(LUMO_NOTIFY_LOG_FILE);
    if (!lumo::MakeDirsReal(realPath.substr(0, realPath.find_last_of('/'))))
        return false;
    int fd = open(realPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    std::string line = record + "\n";
    ssize_t written = write(fd, line.data(), line.size());
    bool ok = written == static_cast<ssize_t>(line.size());
    return close(fd) == 0 && ok;
}

}  // namespace

extern "C" int LUMOSysNotifySendNotifiction(const char *szTag, VLIBSZHASH **ppValues)
{
    std::string record;
    if (!FormatRecord(szTag, ppValues ? *ppValues : nullptr, record)) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!AppendRecord(record)) {
        VLIBCErrSet(VLIBC_ERR_IO);
        return -1;
    }
    syslog(LOG_USER | LOG_NOTICE, "notification: %s", record.c_str());
    return 0;
}
