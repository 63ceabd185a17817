// Names of the reserved domains that never resolve are refused before any look-up, so the
// built-in server settings (under lumora.example) send no DNS query.
#include "TestRoot.hpp"

#include "lumoplatform/ReservedNames.hpp"
#include "lumoplatform/lumorouterdb.h"

#include <gtest/gtest.h>

#include <string>

TEST(ReservedNames, ExampleAndInvalidDomainsNeverResolve)
{
    struct {
        const char *url;
        bool reserved;
    } cases[] = {
        {"http://routerdb.lumora.example", true},
        {"https://report.lumora.example/upload", true},
        {"http://checkip.lumora.EXAMPLE.:8080/ip", true},
        {"checkip.lumora.example", true},  // host and port settings get http:// in front
        {"http://x.invalid/", true},
        {"http://dl.lumodemo.test:8081", false},  // the main job's own DNS serves .test
        {"http://example.com/", false},
        {"http://examples.org/", false},
        {"http://notexample/", false},
        {"http://100.128.77.2:8081/ip", false},
        {"http://[2001:db8::1]/", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.reserved, lumo::UrlHostNeverResolves(c.url)) << c.url;
}

class ReservedNameDownload : public lumotest::RootTest {};

TEST_F(ReservedNameDownload, TheBuiltInLocationIsNotAskedFor)
{
    std::string body = "old";
    EXPECT_FALSE(lumo::RouterDBDownload("router_upnp.db", 1024, body));
    EXPECT_EQ("", body);
    bool said = false;
    for (const auto &m : root.LogMessages())
        said = said || m.find("download http://routerdb.lumora.example/router_upnp.db failed: its host is a reserved "
                              "name that never resolves") != std::string::npos;
    EXPECT_TRUE(said);
}
