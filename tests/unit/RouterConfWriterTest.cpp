// RouterConfWriter: the gateway section, the sealed password and the atomic replacement.
#include "TestRoot.hpp"

#include "lumoplatform/lumopf.h"
#include "lumoplatform/vlibccrypt.h"
#include "lumoportmap/RouterConfReader.h"
#include "lumoportmap/RouterConfWriter.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using lumotest::RootTest;
using Sections = std::vector<std::pair<std::string, std::map<std::string, std::string>>>;

// Drives RouterConfWriter from its setters through Sync to a file, then reads the result back with
// the platform reader or RouterConfReader. Setters change a section held in memory, named after
// the gateway of the default route, and Sync writes the whole list to the given path. The
// constructor flag decides where that list starts: false gives a new one, so old sections are lost
// on Sync, and true loads the existing file for editing. A Sync that fails must leave the previous
// file as it was and no further names beside it.
const char kConf[] = "/etc/portforward/router.conf";

// The file as sections of key/value maps, through the platform reader.
Sections ReadBack(const char *path = kConf)
{
    Sections out;
    LUMO_PF_CONF *list = LUMOPFRuleGetByPath(path);
    for (LUMO_PF_CONF *p = list; p; p = p->pNext) {
        // The map sorts the keys, so comparisons do not depend on the order inside the hash; the
        // outer vector keeps the order of the sections, which does matter.
        std::map<std::string, std::string> keys;
        for (int i = 0; i < VLIBCSzHashCount(p->pHash); ++i)
            keys[VLIBCSzHashKeyAt(p->pHash, i)] = VLIBCSzHashValueAt(p->pHash, i);
        out.emplace_back(p->szSection, keys);
    }
    // The names and values have been copied into strings by now, so the result outlives the list.
    LUMOPFConfFree(list);
    return out;
}

class RouterConfWriterTest : public RootTest {
protected:
    // The writer takes its section name from the default route, so the route has to be in place
    // before the first setter runs.
    void SetUp() override { root.SetDefaultRoute("192.168.77.1"); }
};

TEST_F(RouterConfWriterTest, FreshWriterWritesExactlyTheKeysSetForTheGateway)
{
    // Neither section may survive: not the one of the other gateway, nor the old model key in the
    // gateway's own section.
    root.WriteFile(kConf, "[10.0.0.1]\nbrand=\"Old\"\n[192.168.77.1]\nmodel=\"gone\"\n");
    RouterConfWriter writer(false);
    // Construction alone makes no section; the first setter does, which is why the writer turns
    // valid only after SetBrand.
    EXPECT_FALSE(writer.IsValid());
    ASSERT_TRUE(writer.SetBrand("Acme"));
    EXPECT_TRUE(writer.IsValid());
    ASSERT_TRUE(writer.Sync(kConf));
    Sections expected = {{"192.168.77.1", {{"brand", "Acme"}}}};
    EXPECT_EQ(expected, ReadBack());
    struct stat st;
    ASSERT_EQ(0, stat(root.Path(kConf).c_str(), &st));
    // The mask keeps the setuid, setgid and sticky bits in the comparison, so 0644 has to be the
    // complete mode and other users can read the file.
    EXPECT_EQ(0644u, st.st_mode & 07777);
}

TEST_F(RouterConfWriterTest, AllSettersStoreTheirKeysAndThePasswordOnlySealed)
{
    const std::string password = "Pl41n-S3cret";
    RouterConfWriter writer(false);
    ASSERT_TRUE(writer.SetBrandModelVersion("Acme", "R1 ", "v2"));
    // With "no" for both protocols no router_type is stored, which the exact comparison of the
    // keys below relies on.
    ASSERT_TRUE(writer.SetSupportUpnp("no"));
    ASSERT_TRUE(writer.SetSupportNatpmp("no"));
    ASSERT_TRUE(writer.SetUserPass("admin", password));
    ASSERT_TRUE(writer.SetConnType("http"));
    ASSERT_TRUE(writer.SetConnPort("8080"));
    ASSERT_TRUE(writer.SetSupportChangePort(false));
    ASSERT_TRUE(writer.SetMaxRule(-1));
    ASSERT_TRUE(writer.Sync(kConf));

    Sections sections = ReadBack();
    ASSERT_EQ(1u, sections.size());
    auto keys = sections[0].second;
    // The sealed text is taken out before the comparison and checked by decrypting it, so the test
    // does not depend on its exact form.
    std::string sealed = keys["pass"];
    keys.erase("pass");
    std::map<std::string, std::string> expected = {
        {"brand", "Acme"},         {"model", "R1 "},    {"version", "v2"},
        {"support_router_upnp", "no"}, {"support_router_natpmp", "no"}, {"user", "admin"},
        {"use_custom_account", "on"},  {"conn_type", "http"},         {"conn_port", "8080"},
        {"support_change_port", "no"}, {"max", "-1"}};
    EXPECT_EQ(expected, keys);

    EXPECT_NE(password, sealed);
    char plain[1024] = {0};
    ASSERT_EQ(1, VLIBCCryptSzDecrypt(sealed.c_str(), plain, sizeof(plain)));
    EXPECT_EQ(password, plain);
    EXPECT_EQ(std::string::npos, root.ReadFile(kConf).find(password));
    // The log is searched as well as the file, because a setter that logged its arguments would
    // reveal the password there.
    for (const auto &line : root.LogLines())
        EXPECT_EQ(std::string::npos, line.find(password)) << line;

    RouterConfReader reader("192.168.77.1");
    int max = 0;
    EXPECT_TRUE(reader.GetMaxRule(max));
    EXPECT_EQ(-1, max);
    std::string pass;
    EXPECT_TRUE(reader.GetPass(pass));
    // Reading back gives the sealed text, so code that needs the password has to decrypt it, as
    // done above.
    EXPECT_EQ(sealed, pass);
}

// For UPnP "yes" and "unknown" both set router_type to upnp, while NAT-PMP sets natpmp on "yes"
// alone. Any other value in the table leaves the type as it is: after "yes" for UPnP, a "no" for
// NAT-PMP keeps upnp.
TEST_F(RouterConfWriterTest, RouterTypeFollowsTheSupportStores)
{
    struct Case {
        const char *upnp;    // null: not stored
        const char *natpmp;  // null: not stored
        const char *type;    // null: no router_type
    } cases[] = {
        {"yes", nullptr, "upnp"}, {"unknown", nullptr, "upnp"}, {"no", nullptr, nullptr},
        {nullptr, "yes", "natpmp"}, {nullptr, "unknown", nullptr}, {"yes", "yes", "natpmp"},
        {"yes", "no", "upnp"},
    };
    for (const auto &c : cases) {
        // A new writer with an empty list for each row keeps the router_type of one row out of the
        // next.
        RouterConfWriter writer(false);
        if (c.upnp) {
            ASSERT_TRUE(writer.SetSupportUpnp(c.upnp));
        }
        // NAT-PMP is stored second, so with "yes" for both its natpmp replaces the upnp set just
        // before.
        if (c.natpmp) {
            ASSERT_TRUE(writer.SetSupportNatpmp(c.natpmp));
        }
        ASSERT_TRUE(writer.Sync(kConf));
        auto keys = ReadBack()[0].second;
        if (c.type) {
            EXPECT_EQ(c.type, keys["router_type"]);
        } else {
            // The key has to be absent, not empty; count() tests this without inserting it, as
            // operator[] would.
            EXPECT_EQ(0u, keys.count("router_type"));
        }
    }
}

// An empty user still stores the user and pass keys, but use_custom_account is left out, so the
// file does not claim an account of the user's own.
TEST_F(RouterConfWriterTest, EmptyUserStoresNoCustomAccountMark)
{
    RouterConfWriter writer(false);
    ASSERT_TRUE(writer.SetUserPass("", ""));
    ASSERT_TRUE(writer.Sync(kConf));
    auto keys = ReadBack()[0].second;
    EXPECT_EQ("", keys["user"]);
    EXPECT_EQ(1u, keys.count("pass"));
    EXPECT_EQ(0u, keys.count("use_custom_account"));
}

TEST_F(RouterConfWriterTest, WriterWithoutSetterDoesNotTouchTheFile)
{
    root.WriteFile(kConf, "[192.168.77.1]\nbrand=\"Old\"\n");
    RouterConfWriter writer(false);
    // No setter has made a section, so Sync refuses rather than replace the file with an empty
    // list.
    EXPECT_FALSE(writer.Sync(kConf));
    EXPECT_EQ("[192.168.77.1]\nbrand=\"Old\"\n", root.ReadFile(kConf));
}

TEST_F(RouterConfWriterTest, ReloadEditsTheGatewaySectionInPlace)
{
    root.WriteFile(kConf, "[10.0.0.1]\nbrand=\"Other\"\n[192.168.77.1]\nbrand=\"Acme\"\nmax=\"5\"\n");
    RouterConfWriter writer(true);
    ASSERT_TRUE(writer.SetMaxRule(9));
    ASSERT_TRUE(writer.Sync(kConf));
    Sections expected = {{"10.0.0.1", {{"brand", "Other"}}}, {"192.168.77.1", {{"brand", "Acme"}, {"max", "9"}}}};
    EXPECT_EQ(expected, ReadBack());
}

TEST_F(RouterConfWriterTest, ReloadWithoutGatewaySectionStartsAFreshList)
{
    root.WriteFile(kConf, "[10.0.0.1]\nbrand=\"Other\"\n");
    RouterConfWriter writer(true);
    // The setter succeeds although the reload found no section for the gateway, because the writer
    // then falls back to a new list. The price is that the following Sync drops the section of
    // 10.0.0.1.
    ASSERT_TRUE(writer.SetBrand("Acme"));
    EXPECT_TRUE(root.Logged("can not find gatway ip = 192.168.77.1 session in router.conf"));
    EXPECT_TRUE(root.Logged("reload previous section failed, and try to create a new section."));
    ASSERT_TRUE(writer.Sync(kConf));
    Sections expected = {{"192.168.77.1", {{"brand", "Acme"}}}};
    EXPECT_EQ(expected, ReadBack());
}

// A public reload that fails after Init left the writer without a section; setters used it.
TEST_F(RouterConfWriterTest, SettersFailAfterAFailedReload)
{
    root.WriteFile(kConf, "[10.0.0.1]\nbrand=\"Other\"\n");
    RouterConfWriter writer(false);
    // Init gives the writer a section first, so the failing reload has something to take away.
    ASSERT_TRUE(writer.Init());
    // Called directly, the reload has no fallback to a new section, unlike the one made on behalf
    // of a setter; the writer is left invalid.
    EXPECT_FALSE(writer.ReloadOldSection("192.168.77.1"));
    EXPECT_FALSE(writer.IsValid());
    // The calls are held as functions that refer to the same writer, so each row meets the state
    // left by the failed reload. SetUserPass writes several keys and has to stop at the first,
    // user, which its message names.
    struct Setter {
        const char *key;
        std::function<bool()> set;
    } setters[] = {
        {"brand", [&] { return writer.SetBrand("Acme"); }},
        {"max", [&] { return writer.SetMaxRule(3); }},
        {"support_router_upnp", [&] { return writer.SetSupportUpnp("yes"); }},
        {"support_router_natpmp", [&] { return writer.SetSupportNatpmp("yes"); }},
        {"user", [&] { return writer.SetUserPass("admin", "secret"); }},
    };
    for (const Setter &s : setters) {
        // Clearing the log makes the message checked below come from this setter.
        root.ClearLog();
        EXPECT_FALSE(s.set()) << s.key;
        EXPECT_TRUE(root.Logged(std::string("no gateway section to set ") + s.key + " in")) << s.key;
    }
    // Sync has to fail too, or the other gateway's section would be overwritten with nothing.
    EXPECT_FALSE(writer.Sync(kConf));
    EXPECT_EQ("[10.0.0.1]\nbrand=\"Other\"\n", root.ReadFile(kConf));
}

TEST_F(RouterConfWriterTest, NoGatewayMeansNoSection)
{
    // Without the route table there is no gateway address, hence no name for a section, and the
    // first setter fails during initialisation.
    root.Remove("/proc/net/route");
    RouterConfWriter writer(false);
    EXPECT_FALSE(writer.SetBrand("Acme"));
    EXPECT_TRUE(root.Logged("can not get gateway ip"));
    EXPECT_TRUE(root.Logged("init failed"));
    EXPECT_FALSE(writer.IsValid());
    EXPECT_FALSE(writer.SetUserPass("admin", "x"));
}

// Names in /etc/portforward apart from the ones expected: leftovers of a write.
std::vector<std::string> Leftovers(const lumotest::TestRoot &root, const std::vector<std::string> &expected)
{
    // Comparing with the expected names finds a temporary file whatever it is called, so the check
    // does not depend on the writer's naming.
    std::vector<std::string> extra;
    for (const auto &name : root.List("/etc/portforward"))
        if (std::find(expected.begin(), expected.end(), name) == expected.end())
            extra.push_back(name);
    return extra;
}

TEST_F(RouterConfWriterTest, FailingWriteUnderARegularFileLeavesEverythingAsItWas)
{
    const std::string previous = "[192.168.77.1]\nbrand=\"Old\"\n";
    root.WriteFile(kConf, previous);
    RouterConfWriter writer(false);
    ASSERT_TRUE(writer.SetBrand("Acme"));
    // The parent of this path is the regular file router.conf: no write can succeed, root or not.
    EXPECT_FALSE(writer.Sync("/etc/portforward/router.conf/router.conf"));
    // The message names the path handed to Sync, so the log shows which file was not written.
    EXPECT_TRUE(root.Logged("Failed to set /etc/portforward/router.conf/router.conf"));
    EXPECT_EQ(previous, root.ReadFile(kConf));
    EXPECT_TRUE(Leftovers(root, {"router.conf"}).empty());
}

TEST_F(RouterConfWriterTest, FailingWriteOfTheFileKeepsThePreviousFileAndNoTemporaryFile)
{
    const std::string previous = "[192.168.77.1]\nbrand=\"Old\"\n";
    root.WriteFile(kConf, previous);
    // A file-size limit makes the write itself fail part way (root is bound by it too); it
    // runs in a child so that the limit stays there. The limit leaves room for the log line.
    root.ClearLog();
    // Resource limits belong to a process, and an unprivileged one cannot raise a lowered hard
    // limit again, so the test process must not set it for itself.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        RouterConfWriter writer(false);
        // The value of 4096 bytes is longer than the 1024 allowed below, so the write cannot
        // complete. The setter runs before the limit is set, which leaves Sync as the step that
        // fails.
        bool set = writer.SetBrand(std::string(4096, 'b'));
        // By default SIGXFSZ ends the process. Ignored, it lets the write return an error instead,
        // and Sync gets the chance to remove its temporary file.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {1024, 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        bool synced = writer.Sync(kConf);
        // The status is 0 only when the setter worked and Sync failed. Leaving with _exit skips
        // the exit handlers inherited from the test process.
        _exit(set && !synced ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal stops the test here, before its exit status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_TRUE(root.Logged("Failed to set /etc/portforward/router.conf"));
    EXPECT_EQ(previous, root.ReadFile(kConf));
    EXPECT_TRUE(Leftovers(root, {"router.conf"}).empty());
}

TEST_F(RouterConfWriterTest, SyncCanBeRepeatedAndWritesTheWholeListEachTime)
{
    RouterConfWriter writer(false);
    ASSERT_TRUE(writer.SetBrand("Acme"));
    ASSERT_TRUE(writer.Sync(kConf));
    // The section stays in memory after a Sync, so the second write holds brand and model, not
    // just the key set since the first.
    ASSERT_TRUE(writer.SetModel("R1"));
    ASSERT_TRUE(writer.Sync(kConf));
    Sections expected = {{"192.168.77.1", {{"brand", "Acme"}, {"model", "R1"}}}};
    EXPECT_EQ(expected, ReadBack());
    EXPECT_FALSE(writer.Sync(nullptr));
}

}  // namespace
