// Upload of a recorded compatibility result: the three files, the package, curl's arguments
// and the account file that only curl reads; every failure before the upload.
#include "RouterSimSupport.hpp"

#include "lumoportmap/UpnpCompatibility.h"

#include <climits>
#include <cstring>
#include <unistd.h>

namespace {

using lumotest::MessagesStartingWith;
using Strings = std::vector<std::string>;

// The quote and the backslash need escaping in the settings file and again in curl's config file.
// The word after the space is what the first test searches for in arguments and log lines.
const char kPassword[] = "pa\"ss\\word secret";

// Each test writes a settings file and an upload file under the test root, calls
// VLibUploadCompatibilityResult() in this process, then judges it by the return value, the log,
// the files in /tmp and what the fake curl recorded under /calls. The working directory is moved
// into the root for the length of a test.
class Upload : public lumotest::RootTest {
protected:
    // The old directory has to be read before chdir(), because TearDown() goes back to it.
    void SetUp() override
    {
        // upload_version lands in the working directory.
        ASSERT_NE(nullptr, getcwd(oldCwd_, sizeof(oldCwd_)));
        root.MakeDir("/work");
        ASSERT_EQ(0, chdir(root.Path("/work").c_str()));
        root.MakeDir("/bin");
        // This is the real tar, so the packages are real archives that Members() can list.
        // FailedPackingStopsBeforeTheUpload removes this link to make packing fail.
        ASSERT_EQ(0, symlink("/usr/bin/tar", root.Path("/bin/tar").c_str()));
        InstallFakeCurl();
        Settings("lumo-up", kPassword);
    }
    // The check for a leftover account file runs after each test of the fixture, so it covers
    // successful, refused and failed uploads alike.
    void TearDown() override
    {
        EXPECT_TRUE(AccountFiles().empty()) << "the account file was left behind";
        // The working directory belongs to the whole process, so leaving it inside this test's
        // root would carry over to later tests.
        EXPECT_EQ(0, chdir(oldCwd_));
    }

    // The settings file holding the account is private to its owner, unless a mode is given.
    void Settings(const std::string &user, const std::string &password, int mode = 0600,
                  const std::string &server = "http://100.128.77.2:8080/upload")
    {
        // Only the password is escaped. User and server go in as given, so a quote or backslash in
        // them would break the quoting of the file.
        root.WriteFile("/etc/portforward/settings.conf",
                       "report_server=\"" + server + "\"\nupload_user=\"" + user +
                           "\"\nupload_password=\"" + Escaped(password) + "\"\n",
                       mode);
    }
    // Puts a backslash before each quote and backslash and leaves other characters alone: a"b\c
    // becomes a\"b\\c.
    static std::string Escaped(const std::string &text)
    {
        std::string out;
        for (char c : text)
            out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
        return out;
    }
    // The name becomes the section header, in the form brand/model/version. The keys follow
    // unchanged, so each one must bring its own quotes and line feed.
    void UploadFile(const std::string &name, const std::string &keys)
    {
        root.WriteFile("/etc/portforward/router_upnp.db.user.upload", "[" + name + "]\n" + keys);
    }
    // curl records its arguments and the mode and text of its -K file, writes the HTTP status of
    // calls/curl.status (200 when absent) as --write-out asks, and exits with calls/curl.exit.
    void InstallFakeCurl() const
    {
        // The script copies the -K file while it runs, because the account file is expected to be
        // gone once the upload returns. Arguments are appended to curl.log as one space-joined
        // line per call, while curl.mode and curl.config hold the last call only. An existing but
        // empty curl.status prints nothing, and the 200 applies only when the file is absent.
        std::string calls = root.Path("/calls");
        root.InstallProgram("/usr/bin/curl", "echo \"$*\" >> \"" + calls +
                                                 "/curl.log\"\n"
                                                 "prev=\"\"\n"
                                                 "for a in \"$@\"; do\n"
                                                 "  if [ \"$prev\" = \"-K\" ]; then stat -c %a \"$a\" > \"" +
                                                 calls + "/curl.mode\"; cat \"$a\" > \"" + calls +
                                                 "/curl.config\"; fi\n"
                                                 "  prev=\"$a\"\n"
                                                 "done\n"
                                                 "cat \"" + calls + "/curl.status\" 2>/dev/null || printf 200\n"
                                                 "exit $(cat \"" +
                                                 calls + "/curl.exit\" 2>/dev/null || echo 0)");
    }
    Strings TmpFilesStartingWith(const std::string &start) const
    {
        Strings out;
        for (const auto &name : root.List("/tmp"))
            if (name.compare(0, start.size(), start) == 0)
                out.push_back(name);
        return out;
    }
    Strings AccountFiles() const { return TmpFilesStartingWith("lumo_upload_"); }
    Strings Members(const std::string &package) const
    {
        std::string out;
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns one. If tar fails, the names that were read are still returned and
        // the caller's comparison shows them.
        EXPECT_EQ(0, lumotest::RunCapture({"/usr/bin/tar", "-tzf", root.Path("/tmp/" + package)}, out));
        Strings names;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            names.push_back(line);
        return names;
    }

private:
    char oldCwd_[PATH_MAX];
};

TEST_F(Upload, PostsThePackageWithTheAccountInAFileOnlyCurlReads)
{
    // fail_ports must end up in router.conf and the other three keys in upnp_test.progress, so the
    // two files are compared whole.
    UploadFile("Acme/Gate 9/2.1",
               "support=\"yes\"\nsupport_change_port=\"no\"\nmax=\"64\"\nfail_ports=\"21,-123\"\n");
    EXPECT_EQ(0, VLibUploadCompatibilityResult());

    EXPECT_EQ("support=\"yes\"\nsupport_change_port=\"no\"\nmax=\"64\"\n", root.ReadFile("/tmp/upnp_test.progress"));
    EXPECT_EQ("brand=\"Acme\"\nmodel=\"Gate 9\"\nversion=\"2.1\"\nrouter_type=\"upnp\"\nfail_ports=\"21,-123\"\n",
              root.ReadFile("/tmp/router.conf"));
    EXPECT_EQ("version=\"2\"\n", root.ReadFile("/work/upload_version"));
    EXPECT_TRUE(root.Logged("szSecName=Acme/Gate 9/2.1 brand=Acme, model=Gate 9, version=2.1"));

    Strings packages = TmpFilesStartingWith("Acme_");
    // Must stop the test on failure, since packages[0] is used from here on.
    ASSERT_EQ(1u, packages.size());
    EXPECT_EQ(".tgz", packages[0].substr(packages[0].size() - 4));
    // The comparison includes the order in the archive, and the names carry no leading slash.
    EXPECT_EQ((Strings{"tmp/router.conf", "tmp/upnp_test.progress", "upload_version"}), Members(packages[0]));

    Strings calls = root.Calls("/usr/bin/curl");
    ASSERT_EQ(1u, calls.size());
    std::string package = root.Path("/tmp/" + packages[0]);
    std::string call = calls[0];
    // The end of the account file's name is not known here. Its start is checked, then the whole
    // path is cut out so that the rest can be compared exactly. "-K /root/tmp/lumo_upload_X -F"
    // becomes "-K  -F", hence the two spaces in the expected text.
    size_t k = call.find("-K ");
    ASSERT_NE(std::string::npos, k);
    size_t kEnd = call.find(' ', k + 3);
    EXPECT_EQ(0u, call.compare(k + 3, root.Path("/tmp/lumo_upload_").size(), root.Path("/tmp/lumo_upload_")));
    call.erase(k + 3, kEnd - (k + 3));
    EXPECT_EQ("--digest -K  -F uploadedfile=@" + package + ";filename=" + package +
                  " --fail --silent --show-error --proto =http --connect-timeout 10 --max-time 120 -o /dev/null"
                  " --write-out %{http_code} --url http://100.128.77.2:8080/upload",
              call);
    // Recorded by the fake curl during the call, so it shows the mode the file had while the
    // password was in it.
    EXPECT_EQ("600\n", root.ReadFile("/calls/curl.mode"));
    EXPECT_EQ("user = \"lumo-up:pa\\\"ss\\\\word secret\"\n", root.ReadFile("/calls/curl.config"));
    // The password is in no argument and no log line.
    EXPECT_EQ(std::string::npos, calls[0].find("secret"));
    for (const auto &line : root.LogLines())
        EXPECT_EQ(std::string::npos, line.find("secret")) << line;
}

TEST_F(Upload, ValuesAsTheyAreWritten)
{
    struct Case {
        const char *keys;
        const char *progress;
        const char *failPorts;
    };
    // A max that is missing, not a number or negative is written as -1. Leading digits count, so
    // "7x" gives 7, and "0100" is read as decimal 100, not octal 64. Missing text keys are written
    // as empty strings.
    const Case cases[] = {
        {"max=\"abc\"\n", "support=\"\"\nsupport_change_port=\"\"\nmax=\"-1\"\n", ""},
        {"", "support=\"\"\nsupport_change_port=\"\"\nmax=\"-1\"\n", ""},
        {"max=\"-3\"\nsupport=\"no\"\n", "support=\"no\"\nsupport_change_port=\"\"\nmax=\"-1\"\n", ""},
        {"max=\"7x\"\nfail_ports=\"-5004\"\n", "support=\"\"\nsupport_change_port=\"\"\nmax=\"7\"\n", "-5004"},
        {"max=\"0100\"\n", "support=\"\"\nsupport_change_port=\"\"\nmax=\"100\"\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        UploadFile("Acme/Gate/1", c.keys);
        EXPECT_EQ(0, VLibUploadCompatibilityResult());
        EXPECT_EQ(c.progress, root.ReadFile("/tmp/upnp_test.progress"));
        EXPECT_EQ(std::string("brand=\"Acme\"\nmodel=\"Gate\"\nversion=\"1\"\nrouter_type=\"upnp\"\nfail_ports=\"") +
                      c.failPorts + "\"\n",
                  root.ReadFile("/tmp/router.conf"));
    }
}

TEST_F(Upload, FailuresBeforeTheUpload)
{
    struct Case {
        const char *name;
        const char *file;  // the upload file, nullptr: none
        const char *message;
    };
    // A missing file logs -1 entries and a file without a section logs 0. The remaining cases have
    // one section whose name does not split into three filled parts, and the message names the
    // part reported for it.
    const Case cases[] = {
        {"no upload file", nullptr, "no entry=-1"},
        {"no section", "support=\"yes\"\n", "no entry=0"},
        {"empty model and version", "[Acme//]\nsupport=\"yes\"\n", "parse szSecName=Acme// for model failed"},
        {"empty model", "[Acme//2.1]\nsupport=\"yes\"\n", "parse szSecName=Acme//2.1 for version failed"},
        {"no version", "[Acme/Gate]\nsupport=\"yes\"\n", "parse szSecName=Acme/Gate for version failed"},
        {"no brand", "[/]\nsupport=\"yes\"\n", "parse szSecName=/ for brand failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this a message logged by an earlier case could satisfy the check below.
        root.ClearLog();
        if (c.file)
            root.WriteFile("/etc/portforward/router_upnp.db.user.upload", c.file);
        else
            root.Remove("/etc/portforward/router_upnp.db.user.upload");
        EXPECT_EQ(-1, VLibUploadCompatibilityResult());
        EXPECT_TRUE(root.Logged(c.message));
        // The name has to be parsed before any result file is written. This holds across the loop
        // because no case gets that far.
        EXPECT_FALSE(root.Exists("/tmp/upnp_test.progress"));
        EXPECT_TRUE(root.Calls("/usr/bin/curl").empty());
    }
}

TEST_F(Upload, AccountMissingOrTooLongIsNotSent)
{
    struct Case {
        std::string user, password;
        int mode;
        std::string message;
    };
    // The limit counts user, colon and password together: 300 + 1 + 211 = 512, one more than the
    // 511 allowed. Mode 0640 shows that group read access alone is enough for a refusal.
    const Case cases[] = {
        {"", "x", 0600, "upload account is not set (upload_user)"},
        {std::string(300, 'u'), std::string(211, 'p'), 0600, "upload account is longer than 511 characters"},
        {"lumo-up", "secret", 0644,
         "upload account refused: /etc/portforward/settings.conf holds upload_password and is readable by others "
         "(mode 0644)"},
        {"lumo-up", "secret", 0640,
         "upload account refused: /etc/portforward/settings.conf holds upload_password and is readable by others "
         "(mode 0640)"},
    };
    // The entry itself is valid, so the account is the only reason left for a failure.
    UploadFile("Acme/Gate/1", "support=\"yes\"\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Settings(c.user, c.password, c.mode);
        EXPECT_EQ(-1, VLibUploadCompatibilityResult());
        EXPECT_TRUE(root.Logged(c.message));
        // The curl log is not cleared between cases, so the accepted accounts must come after this
        // loop.
        EXPECT_TRUE(root.Calls("/usr/bin/curl").empty());
    }
    // 510 characters and the colon fit; an account without a password may sit in a public file.
    Settings(std::string(300, 'u'), std::string(210, 'p'));
    EXPECT_EQ(0, VLibUploadCompatibilityResult());
    Settings("lumo-up", "", 0644);
    EXPECT_EQ(0, VLibUploadCompatibilityResult());
    // The colon stays even with an empty password, since curl asks for a password when it is given
    // a user name alone.
    EXPECT_EQ("user = \"lumo-up:\"\n", root.ReadFile("/calls/curl.config"));
}

TEST_F(Upload, FailedUploadKeepsThePackage)
{
    UploadFile("Acme/Gate/1", "support=\"yes\"\n");
    // With --fail, curl exits with 22 when the server answers with an HTTP error.
    root.WriteFile("/calls/curl.exit", "22\n");
    EXPECT_EQ(-1, VLibUploadCompatibilityResult());
    EXPECT_TRUE(root.Logged("upload upnp router info failed"));
    EXPECT_EQ(1u, TmpFilesStartingWith("Acme_").size());
    // Exactly one call also shows that a failed upload is not tried again.
    EXPECT_EQ(1u, root.Calls("/usr/bin/curl").size());
    EXPECT_TRUE(root.Exists("/etc/portforward/router_upnp.db.user.upload"));
}

// Only a 2xx answer took the result: a redirect (which curl does not follow) is a failed upload.
TEST_F(Upload, OnlyASuccessAnswerIsASuccess)
{
    struct Case {
        const char *status;
        int curlExit;
        int result;
    } cases[] = {
        {"200", 0, 0}, {"201", 0, 0}, {"204", 0, 0}, {"301", 0, -1}, {"302", 0, -1},
        {"304", 0, -1}, {"100", 0, -1}, {"401", 22, -1}, {"000", 7, -1}, {"", 0, -1},
    };
    UploadFile("Acme/Gate/1", "support=\"yes\"\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        // The failure message is also expected to be absent on success, so one left from the case
        // before would fail the check.
        root.ClearLog();
        root.WriteFile("/calls/curl.status", c.status);
        root.WriteFile("/calls/curl.exit", std::to_string(c.curlExit) + "\n");
        EXPECT_EQ(c.result, VLibUploadCompatibilityResult());
        EXPECT_EQ(c.result != 0, root.Logged("upload upnp router info failed"));
    }
    // The last case in the loop cleared the log after its own 302 case, so the message found below
    // comes from this call.
    root.WriteFile("/calls/curl.status", "302");
    root.WriteFile("/calls/curl.exit", "0\n");
    EXPECT_EQ(-1, VLibUploadCompatibilityResult());
    EXPECT_TRUE(root.Logged("report server answered HTTP 302"));
}

// The address without a scheme goes over https, and curl may use nothing else for it; plain
// http only when the setting names it; other schemes never reach curl.
TEST_F(Upload, ReportServerSchemes)
{
    struct Case {
        const char *setting;
        const char *url;    // as curl gets it; null: refused
        const char *proto;
    } cases[] = {
        {"report.lumora.example/upload", "https://report.lumora.example/upload", "=https"},
        {"203.0.113.9:8443/up", "https://203.0.113.9:8443/up", "=https"},
        {"https://report.lumora.example/up", "https://report.lumora.example/up", "=https"},
        {"HTTPS://report.lumora.example/up", "HTTPS://report.lumora.example/up", "=https"},
        {"http://192.0.2.5/up", "http://192.0.2.5/up", "=http"},
        {"ftp://192.0.2.5/up", nullptr, nullptr},
        {"file:///etc/shadow", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    UploadFile("Acme/Gate/1", "support=\"yes\"\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        root.ClearLog();
        // Starts the record of calls afresh, so that exactly one call, or none, can be expected
        // for each setting.
        root.Remove("/calls/curl.log");
        Settings("lumo-up", kPassword, 0600, c.setting);
        EXPECT_EQ(c.url ? 0 : -1, VLibUploadCompatibilityResult());
        Strings calls = root.Calls("/usr/bin/curl");
        if (c.url == nullptr) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(1u, calls.size());
        // The space after the value matters: without it "=http" would also be found in "=https".
        EXPECT_NE(std::string::npos, calls[0].find(std::string(" --proto ") + c.proto + " ")) << calls[0];
        // " --url " is 7 characters long, so the position found plus 7 is where the address
        // starts. It must equal the line length less the address length, which means the address
        // ends the line with nothing added.
        EXPECT_EQ(calls[0].size() - strlen(c.url), calls[0].rfind(std::string(" --url ") + c.url) + 7) << calls[0];
    }
}

TEST_F(Upload, FailedPackingStopsBeforeTheUpload)
{
    root.Remove("/bin/tar");
    UploadFile("Acme/Gate/1", "support=\"yes\"\n");
    EXPECT_EQ(-1, VLibUploadCompatibilityResult());
    // Only the start of the message is compared, so the text after 0x0107 is left open.
    EXPECT_EQ(1u, MessagesStartingWith(root, "failed to tar test upnp router result![0x0107 ").size());
    EXPECT_TRUE(root.Calls("/usr/bin/curl").empty());
}

TEST_F(Upload, BrandFromTheRouterIsMadeSafeForTheFileName)
{
    // In curl's -F argument a semicolon starts an option such as ;type= and a comma separates
    // files, so a brand copied unchanged could alter the upload. These characters, the colon and
    // the space each become an underscore, while dots stay. The last underscore in the expected
    // start follows the brand.
    UploadFile("Evil;type:x,y z../Gate/1", "support=\"yes\"\n");
    EXPECT_EQ(0, VLibUploadCompatibilityResult());
    Strings packages = TmpFilesStartingWith("Evil_type_x_y_z.._");
    ASSERT_EQ(1u, packages.size());
    Strings calls = root.Calls("/usr/bin/curl");
    ASSERT_EQ(1u, calls.size());
    std::string package = root.Path("/tmp/" + packages[0]);
    // The spaces at both ends show that the package path makes up the whole argument, with nothing
    // after it.
    EXPECT_NE(std::string::npos, calls[0].find(" -F uploadedfile=@" + package + ";filename=" + package + " "));
}

}  // namespace
