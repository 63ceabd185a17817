// Paths inside the router database and the download location.
#include "RouterDbFiles.hpp"
#include "TestRoot.hpp"

#include "lumoplatform/lumorouterdb.h"

namespace {

using lumotest::RootTest;

// Checks how names become paths inside the router database and where the bundle is downloaded
// from. LUMOPFRouterDBEntryPath joins brand, model, version and file name only if each name is a
// single path component, the rule that LUMOPFRouterDBIsSafeName tests, so a name cannot lead out
// of the database. GetRouterDBPath reduces the configured address to a base without a trailing
// slash or file name.
class RouterDBPathTest : public RootTest {};

TEST_F(RouterDBPathTest, SafeNamesAreSinglePathComponents)
{
    // Only the exact names "." and ".." are special to the file system; three dots or a leading
    // dot make ordinary names, and blanks, colons and brackets are allowed too.
    for (const char *name : {"Acme", "R1 ", "v2.0", "...", ".hidden", "Lumora Inc.", "a:b(c)"})
        EXPECT_TRUE(LUMOPFRouterDBIsSafeName(name)) << name;
    // Any slash is refused, even where the path would lead back to the same place, as with "x/..".
    for (const char *name : {"", ".", "..", "/", "a/b", "../x", "x/..", "/etc"})
        EXPECT_FALSE(LUMOPFRouterDBIsSafeName(name)) << name;
    EXPECT_FALSE(LUMOPFRouterDBIsSafeName(nullptr));
}

TEST_F(RouterDBPathTest, EntryPathsJoinTheNamesUnderTheDatabase)
{
    char path[4096];
    ASSERT_EQ(0, LUMOPFRouterDBEntryPath("Acme", "R1 ", "v2", "router.des", path, sizeof(path)));
    EXPECT_STREQ("/var/lib/portforward/routerdb/Acme/R1 /v2/router.des", path);
    // A null version leaves out that level, which is where a model's generic file lies; a null
    // file name gives the directory itself.
    ASSERT_EQ(0, LUMOPFRouterDBEntryPath("Acme", "R1", nullptr, "generic", path, sizeof(path)));
    EXPECT_STREQ("/var/lib/portforward/routerdb/Acme/R1/generic", path);
    ASSERT_EQ(0, LUMOPFRouterDBEntryPath("Acme", "R1", "v2", nullptr, path, sizeof(path)));
    EXPECT_STREQ("/var/lib/portforward/routerdb/Acme/R1/v2", path);
    // The full path has 40 characters and needs 41 bytes with its terminator. The call has to fail
    // rather than cut it to 16, since a shortened path would name another place.
    char small[16];
    EXPECT_LT(LUMOPFRouterDBEntryPath("Acme", "R1", "v2", nullptr, small, sizeof(small)), 0);
    EXPECT_EQ(VLIBC_ERR_BUFFER_TOO_SMALL, VLIBCErrGet());
}

TEST_F(RouterDBPathTest, UnsafeNamesAreRefusedWithOneMessage)
{
    struct Case {
        const char *brand, *model, *version, *refused;
    } cases[] = {{"..", "R1", "v2", ".."}, {"Acme", "a/b", "v2", "a/b"}, {"Acme", "R1", ".", "."},
                 {"Acme", "", "v2", ""},   {"..", "..", "..", ".."}};
    for (const auto &c : cases) {
        root.ClearLog();
        // The preset text shows that a refusal writes nothing, not even the part of the path
        // joined before the bad name.
        char path[4096] = "untouched";
        EXPECT_LT(LUMOPFRouterDBEntryPath(c.brand, c.model, c.version, "router.des", path, sizeof(path)), 0);
        EXPECT_STREQ("untouched", path);
        EXPECT_EQ(VLIBC_ERR_BAD_PARAMETER, VLIBCErrGet());
        // Checking stops at the first bad name: the last row has three of them and still logs one
        // message.
        EXPECT_EQ(1u, root.LogMessages().size());
        EXPECT_EQ(1, lumotest::CountLogged(root, std::string("unsafe router database name [") + c.refused +
                                                     "] refused"));
    }
}

TEST_F(RouterDBPathTest, DownloadLocationComesFromTheSetting)
{
    // A trailing slash or a trailing /router_upnp.db is cut off, so that a file name can be
    // appended. A setting that is present but empty stays empty and does not bring back the
    // default.
    struct Case {
        const char *setting;  // null: no settings file
        const char *location;
    } cases[] = {
        {nullptr, "http://routerdb.lumora.example"},
        {"http://db.test/lumo", "http://db.test/lumo"},
        {"http://db.test/lumo/", "http://db.test/lumo"},
        {"http://db.test/lumo/router_upnp.db", "http://db.test/lumo"},
        {"", ""},
    };
    // The row without a settings file has to come first, because the file written for a later row
    // stays for those after it.
    for (const auto &c : cases) {
        if (c.setting)
            root.WriteFile("/etc/portforward/settings.conf", std::string("routerdb_url=\"") + c.setting + "\"\n");
        EXPECT_STREQ(c.location, GetRouterDBPath());
    }
}

}  // namespace
