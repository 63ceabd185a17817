// The default data files that the install lays out: what they say matches what the library does.
#include "RouterSimSupport.hpp"

#include "lumoplatform/lumopath.h"
#include "lumoportmap/SSDPEscape.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>
#include <utility>

namespace {

std::string SourceFile(const std::string &relative)
{
    std::ifstream in(std::string(LUMO_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The commented key="value" lines of the shipped settings file.
std::vector<std::pair<std::string, std::string>> DocumentedSettings(const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> out;
    const std::regex line("^#([a-z_]+)=\"([^\"]*)\"$");
    std::istringstream in(text);
    std::string s;
    std::smatch m;
    while (std::getline(in, s))
        if (std::regex_match(s, m, line))
            out.emplace_back(m[1], m[2]);
    return out;
}

std::string Setting(const std::string &key, int *length)
{
    char value[1024] = {0};
    *length = LUMOSettingGet(key.c_str(), value, sizeof(value));
    return value;
}

}  // namespace

class DeviceData : public lumotest::RootTest {};

// The shipped file lists every setting with its built-in default, and as shipped (all commented
// out) it changes none of them.
TEST_F(DeviceData, SettingsFileDocumentsTheBuiltInDefaults)
{
    const std::string shipped = SourceFile("data/settings.conf");
    auto documented = DocumentedSettings(shipped);
    auto builtIn = lumo::SettingDefaults();
    std::sort(documented.begin(), documented.end());
    std::sort(builtIn.begin(), builtIn.end());
    EXPECT_EQ(builtIn, documented) << "data/settings.conf and the built-in defaults differ";
    for (const char *state : {"absent", "as shipped"}) {
        for (const auto &kv : documented) {
            int length = 0;
            EXPECT_EQ(kv.second, Setting(kv.first, &length)) << kv.first << ", file " << state;
            EXPECT_EQ(static_cast<int>(kv.second.size()), length) << kv.first << " is not a known setting";
        }
        root.WriteFile(LUMO_PF_SETTINGS_FILE, shipped);
    }
}

// The shipped kernel-module list, laid out as installed (the file under /usr/share, a relative
// link at the path the library reads), is one the discovery openings accept: every module loads
// before the rules go in and is released after they are gone.
TEST_F(DeviceData, ModuleListOpensAndClosesTheDiscoveryRules)
{
    lumotest::InstallFirewallFakes(root);
    root.SetDefaultRoute("192.168.77.1", "lo");
    root.Remove(lumotest::kModuleList);
    root.WriteFile("/usr/share/lumoportmap/iptables_modules_list", SourceFile("data/iptables_modules_list"));
    ASSERT_EQ(0, symlink("../../share/lumoportmap/iptables_modules_list", root.Path(lumotest::kModuleList).c_str()));
    ASSERT_TRUE(InsertFwSSDPRule());
    ASSERT_TRUE(DeleteSSDPFwRule());
    const auto calls = root.Calls("/sbin/modprobe");
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(0u, calls.size() % 2);
    for (size_t i = 0; i < calls.size() / 2; ++i)
        EXPECT_EQ("-r " + calls[i], calls[calls.size() - 1 - i]);
    EXPECT_TRUE(root.LogMessages().empty());
}
