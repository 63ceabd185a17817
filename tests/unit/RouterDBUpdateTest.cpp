// Router database update: download of the bundle, its signature check and its installation in
// one step.
#include "RouterDbFiles.hpp"
#include "TestRoot.hpp"

#include "lumoplatform/lumorouterdb.h"
#include "lumoplatform/vlibc.h"
#include "lumoportmap/RouterDB.h"

#include <algorithm>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using lumotest::DescPath;
using lumotest::RootTest;

// Runs router database updates against a local test server and checks what ends up on disk, in the
// log and in the error code. An update needs a usable public key first, then fetches the bundle
// and its signature, verifies the signature, and only then parses the bundle and compares its
// version with the installed one. If each step passes, the new database takes the place of the old
// one as a whole. If one fails, the old database must remain and nothing else may lie beside it,
// which ExpectRefused and ExpectNoLeftovers check.
const char kBundle[] =
    "version=\"12\"\n"
    "[entry]\nbrand=\"Acme\"\nmodel=\"R1 \"\nversion=\"v2\"\n"
    "router.des=\"[global]\\nsyntax version=\\\"3\\\"\\n[PF port page]\\nmax rule=\\\"10\\\"\\n\"\n"
    "router.script=\"[PF add port]\\nurl=\\\"/add\\\"\\n\"\n"
    "[generic]\nbrand=\"Acme\"\nmodel=\"R1 \"\nversion=\"v2\"\n"
    "[entry]\nbrand=\"Zeta\"\nmodel=\"Z\"\nversion=\"1\"\nrouter.des=\"[global]\\n\"\n"
    "[later]\nsomething=\"ignored\"\n";

// Gives each test its own server and a key pair whose public half is already in the settings, so
// an update succeeds unless the test spoils something.
class RouterDBUpdateTest : public RootTest {
protected:
    void SetUp() override
    {
        dbServer.reset(new lumotest::DbServer(root));
        lumotest::WriteSignKeySetting(root, signer.PublicKeyText());
    }
    std::unique_ptr<lumotest::DbServer> dbServer;
    // This single router is in none of the bundles, so its presence afterwards tells a kept
    // database from a replaced one.
    void OldDatabase() { root.WriteFile(DescPath("Old", "O", "1"), "[global]\n"); }
    // A refused update: -1 with the platform error, exactly one error logged (the message, or a
    // message starting with it when it ends in "["), the old database untouched and nothing left.
    void ExpectRefused(int code, const std::string &message)
    {
        EXPECT_EQ(-1, LUMOPFRouterDBUpdate());
        // The error code is read straight after the update, before another platform call can
        // change it.
        EXPECT_EQ(code, VLIBCErrGet());
        // A log line begins with its level and a blank; "3 " marks an error. Those two characters
        // and the source position are removed, so that the texts do not depend on where in the
        // code they were logged.
        std::vector<std::string> errors;
        for (const auto &line : root.LogLines())
            if (line.rfind("3 ", 0) == 0)
                errors.push_back(lumotest::StripPosition(line.substr(2)));
        std::string all;
        for (const auto &e : errors)
            all += e + "\n";
        // One refusal gives one error, not a further one from each caller on the way up. The
        // collected text is printed when the count is wrong.
        ASSERT_EQ(1u, errors.size()) << all;
        // The last character is looked at without a check, so message must not be empty.
        if (message.back() == '[')
            EXPECT_EQ(0u, errors[0].rfind(message, 0)) << errors[0];
        else
            EXPECT_EQ(message, errors[0]);
        EXPECT_EQ("[global]\n", root.ReadFile(DescPath("Old", "O", "1")));
        // A partly installed bundle would show up here as a further brand.
        EXPECT_EQ(std::vector<std::string>{"Old"}, root.List("/var/lib/portforward/routerdb"));
        ExpectNoLeftovers();
    }
    lumotest::BundleSigner signer;
    // Nothing of the update is left beside the database.
    void ExpectNoLeftovers()
    {
        // The loop also passes when the directory is empty, so it suits updates that failed before
        // a database existed.
        for (const auto &name : root.List("/var/lib/portforward"))
            EXPECT_TRUE(name == "routerdb") << name;
    }
};

TEST_F(RouterDBUpdateTest, BundleReplacesTheWholeDatabase)
{
    OldDatabase();
    lumotest::ServeSignedBundle(root, signer, kBundle);
    int version = -1;
    ASSERT_EQ(1, VLibUpdateRouterDBList(&version));
    EXPECT_EQ(12, version);
    // Each file is carried as one quoted value, with its line ends and inner quotes escaped; what
    // is installed is the unescaped text.
    EXPECT_EQ("[global]\nsyntax version=\"3\"\n[PF port page]\nmax rule=\"10\"\n",
              root.ReadFile(DescPath("Acme", "R1 ", "v2")));
    EXPECT_EQ("[PF add port]\nurl=\"/add\"\n",
              root.ReadFile("/var/lib/portforward/routerdb/Acme/R1 /v2/router.script"));
    // A [generic] section becomes a file directly below the model, not below a version, and
    // records which version stands for the model.
    EXPECT_EQ("version=\"v2\"\n", root.ReadFile("/var/lib/portforward/routerdb/Acme/R1 /generic"));
    // The bundle's version is stored inside the database, so it is replaced together with it; the
    // next update compares against it.
    EXPECT_EQ("version=\"12\"\n", root.ReadFile("/var/lib/portforward/routerdb/.version"));
    // The update replaces and does not merge: a router missing from the bundle is gone afterwards.
    EXPECT_FALSE(root.Exists("/var/lib/portforward/routerdb/Old"));
    ExpectNoLeftovers();

    // The bundle, then its signature.
    EXPECT_EQ((std::vector<std::string>{"/routerdb.bundle", "/routerdb.bundle.sig"}), dbServer->Requests());

    // The installed database is what the listing sees.
    LUMO_ROUTERDB_LIST *list = nullptr;
    ASSERT_EQ(1, VLibGetRouterDBList(&list));
    ASSERT_NE(nullptr, list);
    // Acme sorts before Zeta and the generic entry before its version, so this is the first
    // element. The .version file must not appear as a brand.
    EXPECT_STREQ("R1 ", list->szModel);
    EXPECT_TRUE(list->blGeneric);
    VLibFreeRouterDBList(list);
}

TEST_F(RouterDBUpdateTest, FirstUpdateMakesTheDatabase)
{
    // There is no old database to move out of the way here, and that must not count as a failure.
    lumotest::ServeSignedBundle(root, signer, kBundle);
    int version = -1;
    ASSERT_TRUE(RouterDB::Update(version));
    EXPECT_EQ(12, version);
    EXPECT_TRUE(root.Exists(DescPath("Zeta", "Z", "1")));
    ExpectNoLeftovers();
}

TEST_F(RouterDBUpdateTest, FailedDownloadKeepsTheDatabase)
{
    OldDatabase();
    int version = 0;
    // Nothing is served, so the download fails. The result is 0, not the -1 of a null argument,
    // and the version is set to a negative number.
    EXPECT_EQ(0, VLibUpdateRouterDBList(&version));
    EXPECT_LT(version, 0);
    EXPECT_TRUE(root.Exists(DescPath("Old", "O", "1")));
    ExpectNoLeftovers();
}

TEST_F(RouterDBUpdateTest, BadBundlesAreRefusedWhole)
{
    struct Case {
        const char *why;
        std::string bundle;
        const char *message;  // null: none checked
    } cases[] = {
        {"no version", "[entry]\nbrand=\"A\"\nmodel=\"M\"\nversion=\"1\"\nrouter.des=\"\"\n",
         "router database bundle without a valid version, refused"},
        {"bad version", "version=\"x1\"\n", "router database bundle without a valid version, refused"},
        {"negative version", "version=\"-3\"\n", "router database bundle without a valid version, refused"},
        {"entry without descriptor", "version=\"2\"\n[entry]\nbrand=\"A\"\nmodel=\"M\"\nversion=\"1\"\n",
         "router database bundle: entry [A/M/1] without descriptor"},
        {"entry without model", "version=\"2\"\n[entry]\nbrand=\"A\"\nversion=\"1\"\nrouter.des=\"\"\n",
         "router database bundle: section [entry] without brand, model or version"},
        {"brand leaving the database",
         "version=\"2\"\n[entry]\nbrand=\"..\"\nmodel=\"escaped\"\nversion=\"1\"\nrouter.des=\"x\"\n",
         "unsafe router database name [..] refused"},
        {"model with a slash",
         "version=\"2\"\n[entry]\nbrand=\"A\"\nmodel=\"../../../../tmp\"\nversion=\"1\"\nrouter.des=\"x\"\n",
         "unsafe router database name [../../../../tmp] refused"},
        {"generic leaving the database", "version=\"2\"\n[generic]\nbrand=\"A\"\nmodel=\"..\"\nversion=\"1\"\n",
         "unsafe router database name [..] refused"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        root.ClearLog();
        OldDatabase();
        // These bundles carry a valid signature, so they pass that check and are refused for their
        // content alone.
        lumotest::ServeSignedBundle(root, signer, c.bundle);
        int version = 0;
        EXPECT_FALSE(RouterDB::Update(version));
        EXPECT_LT(version, 0);
        // The message has to appear exactly once, so a bad name is not reported again for the same
        // entry.
        EXPECT_EQ(1, lumotest::CountLogged(root, c.message));
        EXPECT_TRUE(root.Exists(DescPath("Old", "O", "1")));
        // This is where the brand ".." would lead: routerdb/../escaped is
        // /var/lib/portforward/escaped.
        EXPECT_FALSE(root.Exists("/var/lib/portforward/escaped"));
        EXPECT_FALSE(root.Exists("/tmp/1"));
        ExpectNoLeftovers();
    }
}

// A validly signed older bundle must not roll the database back.
TEST_F(RouterDBUpdateTest, BundleNotNewerThanTheInstalledOneIsRefused)
{
    // The bundle has version 12 and must be strictly newer: 13 and 12 installed are refused, 11 is
    // replaced. An unreadable installed version does not count, so a damaged .version file cannot
    // block updates for good.
    struct Case {
        const char *why;
        const char *installed;
        bool refused;
    } cases[] = {
        {"older", "version=\"13\"\n", true},
        {"same", "version=\"12\"\n", true},
        {"newer", "version=\"11\"\n", false},
        {"installed version unreadable", "version=\"x\"\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        root.ClearLog();
        // The row that succeeds installs the bundle's routers, so this descriptor is removed
        // before the next row starts.
        root.Remove("/var/lib/portforward/routerdb/Acme/R1 /v2/router.des");
        OldDatabase();
        root.WriteFile("/var/lib/portforward/routerdb/.version", c.installed);
        lumotest::ServeSignedBundle(root, signer, kBundle);
        int version = 0;
        EXPECT_EQ(!c.refused, RouterDB::Update(version));
        if (c.refused) {
            // A bundle that is too old gives the same code as one that cannot be parsed; only the
            // message tells them apart.
            EXPECT_EQ(VLIBC_ERR_FORMAT, VLIBCErrGet());
            // The text before the number, version=", is 9 characters long, so this takes the two
            // digits after it, 13 for the first row. Installed versions in refused rows need
            // exactly two digits.
            std::string installed = std::string(c.installed).substr(9, 2);
            EXPECT_EQ(1, lumotest::CountLogged(root, "router database bundle version 12 is not newer than the "
                                                     "installed version " + installed + ", refused"));
            EXPECT_TRUE(root.Exists(DescPath("Old", "O", "1")));
            // The recorded version stays as well, so a refused bundle does not alter what later
            // ones are compared with.
            EXPECT_EQ(c.installed, root.ReadFile("/var/lib/portforward/routerdb/.version"));
        } else {
            EXPECT_EQ(12, version);
            EXPECT_EQ("version=\"12\"\n", root.ReadFile("/var/lib/portforward/routerdb/.version"));
        }
        ExpectNoLeftovers();
    }
}

TEST_F(RouterDBUpdateTest, NewDatabaseIsReadableByAllAndItsParentsAreMade)
{
    // rmdir removes only empty directories, so the inner one goes first. The update then has to
    // create both parents itself.
    ASSERT_EQ(0, rmdir(root.Path("/var/lib/portforward").c_str()));
    ASSERT_EQ(0, rmdir(root.Path("/var/lib").c_str()));
    lumotest::ServeSignedBundle(root, signer, kBundle);
    int version = 0;
    ASSERT_TRUE(RouterDB::Update(version));
    struct stat st;
    ASSERT_EQ(0, stat(root.Path("/var/lib/portforward/routerdb").c_str(), &st));
    // The whole mode is compared: a directory closed to others would keep processes of other users
    // from reading the database.
    EXPECT_EQ(0755u, st.st_mode & 07777);
}

// Without a usable key nothing is downloaded at all.
TEST_F(RouterDBUpdateTest, UnusableSigningKeyRefusesBeforeDownloading)
{
    const std::string key = signer.PublicKeyText();
    // One byte below and one above the libsodium key size test the length check on both sides;
    // both texts are proper base64, so only their length is wrong.
    const unsigned char shortKey[crypto_sign_PUBLICKEYBYTES - 1] = {1};
    const unsigned char longKey[crypto_sign_PUBLICKEYBYTES + 1] = {1};
    // Without its padding the text still holds the whole key, but decoding is strict and refuses
    // it.
    std::string unpadded = key;
    unpadded.erase(std::remove(unpadded.begin(), unpadded.end(), '='), unpadded.end());
    struct Case {
        const char *why;
        bool settingsFile;
        std::string key;
        // A key that is missing or blank is reported as not found, one that is present but
        // unusable as a format error.
        int code;
        const char *message;
    } cases[] = {
        {"no settings file", false, "", VLIBC_ERR_NOT_FOUND, "router database signing key not set"},
        {"empty key", true, "", VLIBC_ERR_NOT_FOUND, "router database signing key not set"},
        {"blank key", true, " \t ", VLIBC_ERR_NOT_FOUND, "router database signing key not set"},
        {"not base64", true, "not a key!", VLIBC_ERR_FORMAT, "router database signing key malformed"},
        {"one byte short", true, lumotest::Base64(shortKey, sizeof(shortKey)), VLIBC_ERR_FORMAT,
         "router database signing key malformed"},
        {"one byte long", true, lumotest::Base64(longKey, sizeof(longKey)), VLIBC_ERR_FORMAT,
         "router database signing key malformed"},
        {"padding missing", true, unpadded, VLIBC_ERR_FORMAT, "router database signing key malformed"},
        {"text after the key", true, key + " x", VLIBC_ERR_FORMAT, "router database signing key malformed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        root.ClearLog();
        // Requests of earlier rows are forgotten, so the empty list checked at the end speaks for
        // this row alone.
        dbServer->ClearRequests();
        OldDatabase();
        // The server offers a complete and properly signed bundle, which leaves the key as the one
        // reason for the refusal.
        lumotest::ServeSignedBundle(root, signer, kBundle);
        if (!c.settingsFile)
            root.Remove("/etc/portforward/settings.conf");
        else
            lumotest::WriteSignKeySetting(root, c.key);
        ExpectRefused(c.code, c.message);
        EXPECT_TRUE(dbServer->Requests().empty());
    }
}

TEST_F(RouterDBUpdateTest, BundleWithoutAValidSignatureIsNotInstalled)
{
    std::string changed = kBundle;  // one byte of the router script: "/add" becomes "/adb"
    changed[changed.find("/add") + 3] = 'b';
    // This signer has a key pair of its own, so its signature is well formed but does not fit the
    // public key in the settings.
    const lumotest::BundleSigner otherSigner;
    // One byte less than a libsodium signature: valid base64, refused for its length before any
    // verification.
    const unsigned char shortSig[crypto_sign_BYTES - 1] = {1};
    const std::string checkFailed = "router database bundle signature check failed";
    const std::string malformed = "router database bundle signature malformed";
    // The code tells how far the update came: not found for a signature that is not served, a
    // format error for one that is too long or cannot be decoded, and a permission error for one
    // that is well formed but does not verify.
    struct Case {
        const char *why;
        std::string bundle;  // served
        bool sigServed;
        std::string sig;
        int code;
        std::string message;
    } cases[] = {
        {"signature missing", kBundle, false, "", VLIBC_ERR_NOT_FOUND,
         "download " + dbServer->Url() + "/routerdb.bundle.sig failed: HTTP 404"},
        {"empty signature", kBundle, true, "", VLIBC_ERR_FORMAT, malformed},
        {"not base64", kBundle, true, "signature?\n", VLIBC_ERR_FORMAT, malformed},
        {"one byte short", kBundle, true, lumotest::Base64(shortSig, sizeof(shortSig)), VLIBC_ERR_FORMAT, malformed},
        {"oversized", kBundle, true, std::string(2000, 'A'), VLIBC_ERR_FORMAT,
         "download " + dbServer->Url() + "/routerdb.bundle.sig failed: more than 1024 bytes"},
        {"signature of another bundle", kBundle, true, signer.Sign("version=\"13\"\n"), VLIBC_ERR_PERMISSION,
         checkFailed},
        {"bundle changed by one byte", changed, true, signer.Sign(kBundle), VLIBC_ERR_PERMISSION, checkFailed},
        {"signed with another key", kBundle, true, otherSigner.Sign(kBundle), VLIBC_ERR_PERMISSION, checkFailed},
        // Checked before it is parsed: the bad version is never reported.
        {"bad bundle, signature of another", "version=\"x\"\n", true, signer.Sign(kBundle), VLIBC_ERR_PERMISSION,
         checkFailed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        root.ClearLog();
        // Without this removal a signature left in the served directory could stand in for one
        // that a row means to be missing.
        root.Remove("/srv/routerdb.bundle.sig");
        OldDatabase();
        lumotest::ServeFile(root, "routerdb.bundle", c.bundle);
        if (c.sigServed)
            lumotest::ServeFile(root, "routerdb.bundle.sig", c.sig);
        ExpectRefused(c.code, c.message);
    }
}

TEST_F(RouterDBUpdateTest, WhiteSpaceAroundSignatureAndKeyIsIgnored)
{
    // This replaces the key written by SetUp, with blanks before it and a tab after it.
    lumotest::WriteSignKeySetting(root, "  " + signer.PublicKeyText() + "\t");
    lumotest::ServeFile(root, "routerdb.bundle", kBundle);
    std::string sig = signer.Sign(kBundle);
    // The character cut from the end of the signature can only be white space, since the remainder
    // still has to verify. Blanks and line ends of both kinds are then put around it.
    lumotest::ServeFile(root, "routerdb.bundle.sig", "\r\n " + sig.substr(0, sig.size() - 1) + " \r\n\n");
    // On success the return value is the version installed, here 12, where a refusal gives -1.
    EXPECT_EQ(12, LUMOPFRouterDBUpdate());
    EXPECT_TRUE(root.Exists(DescPath("Zeta", "Z", "1")));
    ExpectNoLeftovers();
}

TEST_F(RouterDBUpdateTest, TricklingOrNonHttpLocationIsRefusedAndLeavesNothing)
{
    OldDatabase();
    // The added characters make the transfer longer. They are signed with the rest, so the bundle
    // itself gives no ground for refusal.
    lumotest::ServeSignedBundle(root, signer, kBundle + std::string(100, '#'));
    dbServer->Trickle(20);
    // The limit covers the download as a whole: a server that keeps sending a little at a time is
    // never idle, so waiting for silence would not end it.
    lumotest::SetSetting(root, "routerdb_download_deadline_ms", "500");
    auto start = std::chrono::steady_clock::now();
    ExpectRefused(VLIBC_ERR_TIMEOUT, "download " + dbServer->Url() + "/routerdb.bundle failed: Timeout was reached");
    // The bound is well above the 500 ms deadline to allow for a slow machine. A steady clock
    // keeps changes of the system time out of the measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    root.ClearLog();
    // The first part did contact the server, so its requests must be forgotten before checking
    // that the second part makes none.
    dbServer->ClearRequests();
    // The value has the form of a command-line option. It has to be refused for not being an http
    // or https URL before it is used, so no request is sent and no such file is written.
    lumotest::SetSetting(root, "routerdb_url", "--output-document=/etc/portforward/x");
    ExpectRefused(VLIBC_ERR_BAD_PARAMETER, "download --output-document=/etc/portforward/x/routerdb.bundle refused: "
                                           "routerdb_url is not an http or https URL");
    EXPECT_TRUE(dbServer->Requests().empty());
}

}  // namespace
