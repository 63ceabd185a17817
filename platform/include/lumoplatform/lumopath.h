/* Root prefix and settings.
 *
 * Every absolute path the library or the platform uses goes through LUMOPathGet / lumo::RootPath,
 * which puts the value of LUMO_PF_ROOT in front (empty on a device). Callers pass logical paths
 * ("/etc/portforward/rule.conf") to the platform calls, which resolve them; code that calls the
 * system directly resolves the path once, right before the call.
 *
 * Settings live in /etc/portforward/settings.conf (under the root) as key="value" lines.
 */
#ifndef LUMOPLATFORM_LUMOPATH_H
#define LUMOPLATFORM_LUMOPATH_H

#define LUMO_PF_SETTINGS_FILE "/etc/portforward/settings.conf"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the resolved path into szOut; 0 on success, -1 when it does not fit, has a ".."
 * component or a parameter is bad. */
int LUMOPathGet(const char *szPath, char *szOut, int nOutSize);

/* Copies the setting's value (or its built-in default) into szOut, cut to nOutSize.
 * Returns the length of the value, -1 for an unknown key or bad parameters. */
int LUMOSettingGet(const char *szKey, char *szOut, int nOutSize);

#ifdef __cplusplus
}

#include <string>
#include <utility>
#include <vector>

namespace lumo {
/* The root prefix itself ("" on a device). */
std::string RootPrefix();
/* The resolved form of an absolute logical path; relative paths are returned unchanged. A path
 * with a ".." component is refused (logged): the result is empty, which no call can open. */
std::string RootPath(const std::string &path);
/* A setting's value, or its default when the file does not set it ("" for unknown keys). */
std::string SettingGet(const std::string &key);
/* Every known setting with its built-in default (the installed settings file lists them). */
std::vector<std::pair<std::string, std::string>> SettingDefaults();
}  // namespace lumo
#endif

#endif
