// Measured router records into the user UPnP router database and the upload file.
#include "RouterDbFiles.hpp"
#include "TestRoot.hpp"

#include "lumoportmap/RouterUpnpDB.h"
#include "lumoportmap/RouterUpnpDBUserWriter.h"

#include <cstring>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using lumotest::RootTest;

// Writes measured router records and checks the resulting text of two files: the user database,
// which gathers routers, and the upload file, which holds just the latest record. Tests fill a
// LUMO_ROUTER_RECORD and pass it to VLibWriteRecordIntoUpnpDB, or use RouterUpnpDBUserWriter
// directly by setting values and then calling Sync(). The upload file is written before the user
// file, so a failure of the first leaves the second alone. The later tests cover values at or over
// the field sizes and several processes writing at once.
const char kUser[] = "/etc/portforward/router_upnp.db.user";
const char kUpload[] = "/etc/portforward/router_upnp.db.user.upload";

// Gives a record that can be written as it is; tests then change single fields. Zeroing leaves
// nFailPorts at 0 and blNoPortMapped false. snprintf cuts and terminates, so a field without a
// terminating zero has to be made with memset afterwards.
std::unique_ptr<LUMO_ROUTER_RECORD> Record(const char *brand, const char *model, const char *version)
{
    std::unique_ptr<LUMO_ROUTER_RECORD> r(new LUMO_ROUTER_RECORD());
    memset(r.get(), 0, sizeof(*r));
    snprintf(r->szBrand, sizeof(r->szBrand), "%s", brand);
    snprintf(r->szModel, sizeof(r->szModel), "%s", model);
    snprintf(r->szVersion, sizeof(r->szVersion), "%s", version);
    snprintf(r->szSupport, sizeof(r->szSupport), "yes");
    r->blSupportChangePort = true;
    r->nMaxRules = 32;
    return r;
}

class RouterUpnpDBUserWriterTest : public RootTest {};

TEST_F(RouterUpnpDBUserWriterTest, RecordBecomesASectionOfUserAndUploadFiles)
{
    auto r = Record("Acme", "R1", "v2");
    r->rgFailPorts[0] = 1000;
    r->rgFailPorts[1] = 2000;
    r->rgFailPorts[2] = 3000;
    // nFailPorts says how many entries of the array count; the rest of it is ignored.
    r->nFailPorts = 3;
    ASSERT_EQ(0, VLibWriteRecordIntoUpnpDB(r.get()));
    const std::string section = "[Acme/R1/v2]\nsupport=\"yes\"\nsupport_change_port=\"yes\"\nmax=\"32\"\n"
                                "fail_ports=\"1000,2000,3000\"\n";
    EXPECT_EQ(section, root.ReadFile(kUser));
    EXPECT_EQ(section, root.ReadFile(kUpload));
}

TEST_F(RouterUpnpDBUserWriterTest, RecordWithoutFailedPortsWritesNoFailPorts)
{
    auto r = Record("Acme", "R1", "v2");
    r->blSupportChangePort = false;
    // A negative limit is written as it stands. With no failed ports the fail_ports key is left
    // out altogether, not written empty.
    r->nMaxRules = -1;
    ASSERT_EQ(0, VLibWriteRecordIntoUpnpDB(r.get()));
    EXPECT_EQ("[Acme/R1/v2]\nsupport=\"yes\"\nsupport_change_port=\"no\"\nmax=\"-1\"\n", root.ReadFile(kUser));
}

TEST_F(RouterUpnpDBUserWriterTest, UserFileKeepsOtherRoutersAndUploadHoldsOnlyTheLatest)
{
    // The user file already has this router, so the test shows its section being replaced and not
    // doubled, with the other router kept in front of it.
    root.WriteFile(kUser, "[Other/O/1]\nsupport=\"no\"\n[Acme/R1/v2]\nsupport=\"no\"\n");
    root.WriteFile(kUpload, "[Other/O/1]\nsupport=\"no\"\n");
    auto r = Record("Acme", "R1", "v2");
    ASSERT_EQ(0, VLibWriteRecordIntoUpnpDB(r.get()));
    EXPECT_EQ("[Other/O/1]\nsupport=\"no\"\n[Acme/R1/v2]\nsupport=\"yes\"\nsupport_change_port=\"yes\"\nmax=\"32\"\n",
              root.ReadFile(kUser));
    EXPECT_EQ("[Acme/R1/v2]\nsupport=\"yes\"\nsupport_change_port=\"yes\"\nmax=\"32\"\n", root.ReadFile(kUpload));
    // The written section is what the lookup cascade finds first.
    root.WriteFile("/var/lib/portforward/router_upnp.db", "[Acme/R1/v2]\nmax=\"1\"\n");
    RouterUpnpDB db("Acme", "R1", "v2");
    int max = 0;
    EXPECT_TRUE(db.GetMaxRule(max));
    // 32 comes from the user file just written; the downloaded file's 1 would mean the cascade
    // order had changed.
    EXPECT_EQ(32, max);
}

TEST_F(RouterUpnpDBUserWriterTest, SpecialBrandsAreWrittenUnderTheFullKey)
{
    auto r = Record("Lumora Inc.", "L1", "2");
    ASSERT_EQ(0, VLibWriteRecordIntoUpnpDB(r.get()));
    // rfind with position 0 can match only at the very start, so 0 means the file begins with this
    // header, model and version included.
    EXPECT_EQ(0u, root.ReadFile(kUser).rfind("[Lumora Inc./L1/2]\n", 0));
}

TEST_F(RouterUpnpDBUserWriterTest, NothingToWriteOrNoRecord)
{
    auto r = Record("Acme", "R1", "v2");
    // A record marked this way is a success that writes nothing, whereas a null record is an
    // error.
    r->blNoPortMapped = true;
    EXPECT_EQ(0, VLibWriteRecordIntoUpnpDB(r.get()));
    EXPECT_FALSE(root.Exists(kUser));
    EXPECT_FALSE(root.Exists(kUpload));
    EXPECT_EQ(-1, VLibWriteRecordIntoUpnpDB(nullptr));
    EXPECT_TRUE(root.Logged("record is NULL"));
}

TEST_F(RouterUpnpDBUserWriterTest, FailingUserFileWriteIsReportedAfterTheUploadFile)
{
    root.MakeDir(kUser);  // a directory cannot be replaced by the section file
    auto r = Record("Acme", "R1", "v2");
    EXPECT_EQ(-1, VLibWriteRecordIntoUpnpDB(r.get()));
    bool found = false;
    // Only the start of each message is compared, because what follows "[0x" is not fixed. Two
    // differently worded lines are expected for the one failure.
    for (const auto &m : root.LogMessages())
        found = found || m.rfind("fail set section into [/etc/portforward/router_upnp.db.user] ret=-1[0x", 0) == 0;
    EXPECT_TRUE(found);
    found = false;
    for (const auto &m : root.LogMessages())
        found = found || m.rfind("fail add section into [/etc/portforward/router_upnp.db.user][0x", 0) == 0;
    EXPECT_TRUE(found);
    // The upload file was complete before the user file failed, and it is not taken back.
    EXPECT_TRUE(root.Exists(kUpload));
}

TEST_F(RouterUpnpDBUserWriterTest, FailingUploadFileStopsBeforeTheUserFile)
{
    // A directory at the upload path makes the first of the two writes fail, so the old "no" must
    // survive in the user file.
    root.MakeDir(kUpload);
    root.WriteFile(kUser, "[Acme/R1/v2]\nsupport=\"no\"\n");
    RouterUpnpDBUserWriter writer("Acme/R1/v2");
    ASSERT_TRUE(writer.SetSupport("yes"));
    EXPECT_FALSE(writer.Sync());
    EXPECT_EQ("[Acme/R1/v2]\nsupport=\"no\"\n", root.ReadFile(kUser));
}

TEST_F(RouterUpnpDBUserWriterTest, WriterWithoutSectionDoesNotSync)
{
    RouterUpnpDBUserWriter writer("Acme/R1/v2");
    // Sync() needs a section to write. Init() creates an empty one, and a setter such as
    // SetSupport also suffices without Init().
    EXPECT_FALSE(writer.Sync());
    EXPECT_FALSE(root.Exists(kUser));
    ASSERT_TRUE(writer.Init());
    EXPECT_TRUE(writer.Sync());
    EXPECT_EQ("[Acme/R1/v2]\n", root.ReadFile(kUser));
}

// A fail-port list cut inside a number would name another port.
TEST_F(RouterUpnpDBUserWriterTest, LongFailPortListKeepsOnlyWholePorts)
{
    auto r = Record("Acme", "R1", "v2");
    r->nFailPorts = 1024;
    std::string all;
    for (int i = 0; i < 1024; ++i) {
        r->rgFailPorts[i] = 10000 + i;  // 6 characters each with its comma
        all += (i ? "," : "") + std::to_string(10000 + i);
    }
    ASSERT_EQ(0, VLibWriteRecordIntoUpnpDB(r.get()));
    // Commas stand at positions 5, 11, 17 and so on. The last one not beyond 1023 is at 6 * 170 -
    // 1 = 1019, so 170 whole ports remain, ending with 10000 + 169 = 10169. The full list has 1024
    // * 6 - 1 = 6143 characters.
    std::string expected = all.substr(0, all.rfind(',', 1023));
    EXPECT_EQ(1019u, expected.size());
    EXPECT_EQ("10169", expected.substr(expected.size() - 5));
    char buf[2048] = {0};
    ASSERT_EQ(0, VLIBCFileGetSectionValue(kUser, "Acme/R1/v2", "fail_ports", buf, sizeof(buf)));
    EXPECT_EQ(expected, buf);
    EXPECT_TRUE(root.Logged("fail ports of 6143 characters kept up to 1019"));

    RouterUpnpDBUserWriter writer("Acme/R1/v3");
    ASSERT_TRUE(writer.SetFailPorts(std::string(2000, '1')));  // one item too long: nothing kept
    ASSERT_TRUE(writer.Sync());
    // The upload file is read because it holds this section alone. The key is still written, with
    // an empty value.
    EXPECT_EQ("[Acme/R1/v3]\nfail_ports=\"\"\n", root.ReadFile(kUpload));
}

// Fixed fields that fill their whole size have no terminating zero; none is read past its end.
TEST_F(RouterUpnpDBUserWriterTest, FullFieldsAreReadWithinTheirSize)
{
    auto r = Record("Acme", "M", "v1");
    memset(r->szSupport, 'y', sizeof(r->szSupport));
    ASSERT_EQ(0, VLibWriteRecordIntoUpnpDB(r.get()));
    char buf[2048] = {0};
    ASSERT_EQ(0, VLIBCFileGetSectionValue(kUser, "Acme/M/v1", "support", buf, sizeof(buf)));
    EXPECT_EQ(std::string(sizeof(r->szSupport), 'y'), buf);

    // A full brand makes a router key longer than a section name may be: refused, not cut.
    auto full = Record("", "M", "v1");
    // The brand field has 1024 bytes, and "/M/v1" adds 5, which gives the 1029 characters in the
    // message.
    memset(full->szBrand, 'B', sizeof(full->szBrand));
    root.ClearLog();
    EXPECT_EQ(-1, VLibWriteRecordIntoUpnpDB(full.get()));
    EXPECT_TRUE(root.Logged("router key of 1029 characters does not fit in 1023"));
    VLIBSZLIST *list = nullptr;
    // The one section is the record written above; the refused one added nothing, not even under a
    // shortened name.
    EXPECT_EQ(1, VLIBCFileEnumSection(kUser, &list));
    VLIBCSzListFree(list);
}

// Several processes measuring routers at once: every record ends up in the user database.
TEST_F(RouterUpnpDBUserWriterTest, ConcurrentWritersLoseNoRecord)
{
    // Every process and record number makes a different key, from "Brand/P0/0" to "Brand/P3/39".
    // An update lost between two processes therefore shows as fewer than 160 sections.
    const int kProcs = 4, kRecords = 40;
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            int failed = 0;
            for (int i = 0; i < kRecords; ++i) {
                auto r = Record("Brand", ("P" + std::to_string(p)).c_str(), std::to_string(i).c_str());
                failed += VLibWriteRecordIntoUpnpDB(r.get()) != 0;
            }
            // _exit keeps the child from running the parent's exit handlers and flushing its
            // copied buffers. The status is the number of failed writes, at most 40, so it fits in
            // an exit code.
            _exit(failed);
        }
        pids.push_back(pid);
    }
    // All children must have ended before the sections are counted.
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    VLIBSZLIST *list = nullptr;
    EXPECT_EQ(kProcs * kRecords, VLIBCFileEnumSection(kUser, &list));
    VLIBCSzListFree(list);
}

}  // namespace
