/* Log sinks of the device platform.
 *
 * Both sinks write to syslog (ident "lumoportmap") at the given level. When the environment
 * variable LUMO_PF_LOG_FILE names a file, each message is also appended to it as one line:
 * the level, a space, the message.
 *
 * Every message of the library starts with "(%s:%d)", filled by LUMO_POS with the module
 * path (for example "src/common") and the line of the logging statement. The build defines
 * LUMO_MODULE for each source file.
 */
#ifndef LUMOPLATFORM_LUMOLOG_H
#define LUMOPLATFORM_LUMOLOG_H

#ifndef LUMO_MODULE
#define LUMO_MODULE __FILE__
#endif

#define LUMO_POS LUMO_MODULE, __LINE__

#ifdef __cplusplus
extern "C" {
#endif

void LUMORouterDebugLog(int level, const char *szFormat, ...) __attribute__((format(printf, 2, 3)));
void LUMOPFDLog(int level, const char *szFormat, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}

#include <string>
#include <vector>

namespace lumo {
/* Collects, besides the sinks, every message of this process, and of the children it forks
 * meanwhile, at maxLevel or more severe (a lower number) from now on: for a front end that
 * shows what went wrong, also in a worker process. */
void LogCaptureBegin(int maxLevel);
/* Ends collecting and hands out the messages collected, as logged, in order. */
std::vector<std::string> LogCaptureEnd();
}  // namespace lumo
#endif

#endif
