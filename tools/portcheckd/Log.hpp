// portcheckd's log: one line per event on standard error, with the time (UTC).
#ifndef PORTCHECKD_LOG_HPP
#define PORTCHECKD_LOG_HPP

namespace portcheck {

void Log(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace portcheck

#endif
