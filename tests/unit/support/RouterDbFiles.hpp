// Helpers for tests of the router configuration and the router databases: a fake wget that
// serves files from <root>/srv, and short writers for router.conf and descriptors.
#ifndef LUMO_TESTS_ROUTERDBFILES_HPP
#define LUMO_TESTS_ROUTERDBFILES_HPP

#include "TestRoot.hpp"

#include <string>

namespace lumotest {

// /usr/bin/wget that records its arguments (calls/wget.log), and for "-O file" writes the
// file <root>/srv/<last part of the URL> into it; a missing one fails with status 8 after
// leaving a partial file, as wget does.
inline void InstallFakeWget(const TestRoot &root)
{
    root.MakeDir("/srv");
    root.InstallProgram("/usr/bin/wget",
                        "echo \"$*\" >> \"" + root.Path("/calls/wget.log") +
                            "\"\n"
                            "url=\"$1\"; out=\"\"; prev=\"\"\n"
                            "for a in \"$@\"; do [ \"$prev\" = \"-O\" ] && out=\"$a\"; prev=\"$a\"; done\n"
                            "src=\"" +
                            root.Path("/srv") +
                            "/${url##*/}\"\n"
                            "if [ ! -f \"$src\" ]; then echo partial > \"$out\"; exit 8; fi\n"
                            "cat \"$src\" > \"$out\"");
}

inline void ServeFile(const TestRoot &root, const std::string &name, const std::string &content)
{
    root.WriteFile("/srv/" + name, content);
}

inline std::string DescPath(const std::string &brand, const std::string &model, const std::string &version)
{
    return "/var/lib/portforward/routerdb/" + brand + "/" + model + "/" + version + "/router.des";
}

// router.conf with one section for the gateway naming a router-database entry.
inline void WriteRouterConf(const TestRoot &root, const std::string &gateway, const std::string &brand,
                            const std::string &model, const std::string &version)
{
    root.WriteFile("/etc/portforward/router.conf", "[" + gateway + "]\nbrand=\"" + brand + "\"\nmodel=\"" + model +
                                                       "\"\nversion=\"" + version + "\"\n");
}

// Number of log messages equal to the text (position prefix removed).
inline int CountLogged(const TestRoot &root, const std::string &message)
{
    int n = 0;
    for (const auto &m : root.LogMessages())
        n += m == message ? 1 : 0;
    return n;
}

}  // namespace lumotest

#endif
