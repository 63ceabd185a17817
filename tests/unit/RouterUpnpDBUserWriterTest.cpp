// Measured router records into the user UPnP router database and the upload file.
#include "RouterDbFiles.hpp"
#include "TestRoot.hpp"

#include "lumoportmap/RouterUpnpDB.h"
#include "lumoportmap/RouterUpnpDBUserWriter.h"

#include <cstring>
#include <memory>

namespace {

using lumotest::RootTest;

const char kUser[] = "/etc/portforward/router_upnp.db.user";
const char kUpload[] = "/etc/portforward/router_upnp.db.user.upload";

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
    r->nMaxRules = -1;
    ASSERT_EQ(0, VLibWriteRecordIntoUpnpDB(r.get()));
    EXPECT_EQ("[Acme/R1/v2]\nsupport=\"yes\"\nsupport_change_port=\"no\"\nmax=\"-1\"\n", root.ReadFile(kUser));
}

TEST_F(RouterUpnpDBUserWriterTest, UserFileKeepsOtherRoutersAndUploadHoldsOnlyTheLatest)
{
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
    EXPECT_EQ(32, max);
}

TEST_F(RouterUpnpDBUserWriterTest, SpecialBrandsAreWrittenUnderTheFullKey)
{
    auto r = Record("Lumora Inc.", "L1", "2");
    ASSERT_EQ(0, VLibWriteRecordIntoUpnpDB(r.get()));
    EXPECT_EQ(0u, root.ReadFile(kUser).rfind("[Lumora Inc./L1/2]\n", 0));
}

TEST_F(RouterUpnpDBUserWriterTest, NothingToWriteOrNoRecord)
{
    auto r = Record("Acme", "R1", "v2");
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
    for (const auto &m : root.LogMessages())
        found = found || m.rfind("fail set section into [/etc/portforward/router_upnp.db.user] ret=-1[0x", 0) == 0;
    EXPECT_TRUE(found);
    found = false;
    for (const auto &m : root.LogMessages())
        found = found || m.rfind("fail add section into [/etc/portforward/router_upnp.db.user][0x", 0) == 0;
    EXPECT_TRUE(found);
    EXPECT_TRUE(root.Exists(kUpload));
}

TEST_F(RouterUpnpDBUserWriterTest, FailingUploadFileStopsBeforeTheUserFile)
{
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
    EXPECT_FALSE(writer.Sync());
    EXPECT_FALSE(root.Exists(kUser));
    ASSERT_TRUE(writer.Init());
    EXPECT_TRUE(writer.Sync());
    EXPECT_EQ("[Acme/R1/v2]\n", root.ReadFile(kUser));
}

TEST_F(RouterUpnpDBUserWriterTest, LongFailPortTextIsCut)
{
    RouterUpnpDBUserWriter writer("Acme/R1/v2");
    ASSERT_TRUE(writer.SetFailPorts(std::string(2000, '1')));
    ASSERT_TRUE(writer.Sync());
    EXPECT_EQ("[Acme/R1/v2]\nfail_ports=\"" + std::string(1023, '1') + "\"\n", root.ReadFile(kUser));
}

}  // namespace
