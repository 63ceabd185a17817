// The UPnP detector on the simulated router, the NAT-PMP detector with a fake service manager
// whose multicast DNS restart writes the AirPort list, and the filling of the detection result
// from the two task records.
#include "DetectSupport.hpp"
#include "RouterDbFiles.hpp"
#include "RouterSimSupport.hpp"

#include "lumoplatform/TaskMgr.hpp"
#include "lumoportmap/NatpmpDetector.h"
#include "lumoportmap/RouterDetect.h"
#include "lumoportmap/UpnpDetector.h"

#include <map>

namespace {

using Props = std::map<std::string, std::string>;

// The section name joins brand, model and version with slashes, so only a router that reports
// SimNet, SimRouter 1 and 1.0 finds this entry.
const char kSimDb[] = "[SimNet/SimRouter 1/1.0]\nsupport=\"yes\"\nsupport_change_port=\"no\"\nmax=\"32\"\n";

// Reads a task's record back as a map that holds only the properties present. Tests compare the
// whole map, so a listed property that should not have been published fails them as well as a
// missing one; a property outside the name list goes unnoticed.
Props Stored(const char *id)
{
    Ovra::Task task("@system", id);
    Props out;
    Json::Value all = Json::Value(Json::objectValue);
    for (const char *name : {"support_upnp", "router_brand", "router_model", "router_version",
                             "able_get_brand_model_version", "upnp_pfpath", "support_natpmp",
                             "natpmp_user_setting_name", "natpmp_brand", "natpmp_model", "natpmp_version",
                             "natpmp_source"}) {
        // The default is a value no detector publishes, which keeps an absent property apart from
        // one stored as an empty string. The NAT-PMP tests depend on this: natpmp_model is
        // expected to be present and empty.
        std::string v = task.getStringProperty(name, "\x01");
        if (v != "\x01")
            out[name] = v;
    }
    return out;
}

class UpnpDetectorTest : public lumotest::RouterSimTest {
protected:
    void SetUp() override
    {
        // The base set-up has to run first, because the database is then written into the same
        // root and the server is created on that root last.
        RouterSimTest::SetUp();
        lumotest::WriteUpnpDb(root, kSimDb);
        dbServer.reset(new lumotest::DbServer(root));
    }
    std::unique_ptr<lumotest::DbServer> dbServer;
};

TEST_F(UpnpDetectorTest, KnownRouterPublishesIdentityAndDatabaseSupport)
{
    UpnpDetector detector;
    // Start returns 1 here because the router's identity could be read. The support value is a
    // separate matter and is taken from the database entry.
    EXPECT_EQ(1, detector.Start());
    EXPECT_EQ((Props{{"support_upnp", "yes"},
                     {"router_brand", "SimNet"},
                     {"router_model", "SimRouter 1"},
                     {"router_version", "1.0"},
                     {"able_get_brand_model_version", "yes"}}),
              Stored(LUMO_UPNP_DETECTOR_TASK));
    EXPECT_EQ("yes", UpnpDetector::GetSupportUpnp());
    EXPECT_EQ("SimRouter 1", UpnpDetector::GetModel());
    EXPECT_TRUE(UpnpDetector::IsAbleToGetBrandModelVersion());
    // Only the first simulator call is pinned, so UPnP must be initialised on the gateway's
    // interface before anything else is asked of the router. With no calls at all, at(0) throws
    // and the test fails.
    EXPECT_EQ("upnp-init 55002 eth0", lumo::sim::Calls().at(0));
    EXPECT_TRUE(root.Logged("Detected brand=SimNet model=SimRouter 1 version=1.0"));
}

TEST_F(UpnpDetectorTest, RouterOutcomes)
{
    struct {
        const char *name;
        bool present;
        std::string brand, model, version;
        // This is 1 whenever an identity was read, even if support is unknown, and 0 when there
        // was no answer or no identity. The row for a router outside the database expects 1
        // together with "unknown".
        int result;
        // The complete record expected after the run. Rows without an identity expect support_upnp
        // alone, so no empty brand or model may be published for them.
        Props props;
    } cases[] = {
        {"no UPnP answer", false, "SimNet", "SimRouter 1", "1.0", 0, {{"support_upnp", "no"}}},
        {"no identity", true, "", "", "", 0, {{"support_upnp", "no"}}},
        {"not in the database",
         true,
         "Other",
         "X",
         "2",
         1,
         {{"support_upnp", "unknown"},
          {"router_brand", "Other"},
          {"router_model", "X"},
          {"router_version", "2"},
          {"able_get_brand_model_version", "yes"}}},
        {"own brand, any model",
         true,
         "Lumora Inc.",
         "Whatever",
         "9",
         1,
         {{"support_upnp", "yes"},
          {"router_brand", "Lumora Inc."},
          {"router_model", "Whatever"},
          {"router_version", "9"},
          {"able_get_brand_model_version", "yes"}}},
    };
    for (const auto &c : cases) {
        // The reset comes before the two setters so that each row starts from the same simulator
        // state and differs only in what it sets.
        lumo::sim::Reset();
        lumo::sim::SetUpnpPresent(c.present);
        lumo::sim::SetModel(c.brand, c.model, c.version);
        // Constructing the detector clears the task record, so the map compared below holds
        // nothing from the row before.
        UpnpDetector detector;
        EXPECT_EQ(c.result, detector.Start()) << c.name;
        EXPECT_EQ(c.props, Stored(LUMO_UPNP_DETECTOR_TASK)) << c.name;
    }
    EXPECT_TRUE(root.Logged("init UPnP faild"));
}

TEST_F(UpnpDetectorTest, NoGatewayInterfaceMeansNoUpnp)
{
    // The gateway's interface is looked up in the route table. Without that table the detector
    // cannot pick an interface, yet it must still publish "no" and not leave the record empty.
    root.Remove("/proc/net/route");
    UpnpDetector detector;
    EXPECT_EQ(0, detector.Start());
    EXPECT_EQ((Props{{"support_upnp", "no"}}), Stored(LUMO_UPNP_DETECTOR_TASK));
    EXPECT_TRUE(root.Logged("Fail to get interface corresponding to gateway."));
}

TEST_F(UpnpDetectorTest, PfPathIsPublishedOnlyWhenTheDescriptorExists)
{
    // kSimDb has a single section and ends with a newline, so the appended line becomes one more
    // key of that same router's entry.
    lumotest::WriteUpnpDb(root, std::string(kSimDb) + "pfpath=\"SimNet: SR1(2.0)\"\n");
    {
        UpnpDetector detector;
        EXPECT_EQ(1, detector.Start());
    }
    // The property has to be absent, not empty. A missing descriptor costs only the path: Start
    // still returns 1 and support stays "yes".
    EXPECT_EQ(0u, Stored(LUMO_UPNP_DETECTOR_TASK).count("upnp_pfpath"));
    EXPECT_EQ("yes", UpnpDetector::GetSupportUpnp());
    EXPECT_TRUE(root.Logged("update router db failed"));
    EXPECT_TRUE(root.Logged("pfPath does not exist"));

    // The path text "SimNet: SR1(2.0)" stands for brand SimNet, model SR1 and version 2.0, which
    // is where the descriptor is put. A file with only a bare section header is enough for the
    // path to be published.
    root.WriteFile(lumotest::DescPath("SimNet", "SR1", "2.0"), "[global]\n");
    UpnpDetector detector;
    EXPECT_EQ(1, detector.Start());
    EXPECT_EQ("SimNet: SR1(2.0)", UpnpDetector::GetPfPath());
}

TEST_F(UpnpDetectorTest, ConstructionClearsAndTheMarkerForcesUnknown)
{
    {
        UpnpDetector detector;
        detector.Start();
    }
    // The marker is created after detection has finished, so the "unknown" read next comes from
    // the getter and not from the stored record. The file is empty: its presence alone counts.
    root.WriteFile(LUMO_DEBUG_UPNP_NOT_IN_DB, "");
    EXPECT_EQ("unknown", UpnpDetector::GetSupportUpnp());
    // The marker must go before the checks below, or the getter would go on answering "unknown"
    // and hide that the record was cleared.
    root.Remove(LUMO_DEBUG_UPNP_NOT_IN_DB);
    // Start is not called on this one: the constructor by itself empties the record. The getter
    // then answers with an empty string, which differs from a detected "no".
    UpnpDetector cleared;
    EXPECT_TRUE(Stored(LUMO_UPNP_DETECTOR_TASK).empty());
    EXPECT_EQ("", UpnpDetector::GetSupportUpnp());
    EXPECT_FALSE(UpnpDetector::IsAbleToGetBrandModelVersion());
}

class NatpmpDetectorTest : public lumotest::RootTest {
protected:
    // A gateway that does not answer NAT-PMP itself, unless a case says so.
    void SetUp() override
    {
        // The AirPort entry has an empty model and version, hence the two bare slashes. It matches
        // the record the detector publishes for a base station, where both properties are empty
        // strings.
        lumotest::WriteUpnpDb(root, "[AirPort//]\nsupport=\"yes\"\nmax=\"20\"\n");
        lumo::sim::Reset();
        // Set after the reset, so that by default a gateway counts as a NAT-PMP router only
        // through the AirPort list.
        lumo::sim::SetNatpmpPresent(false);
    }
    // Gives the arguments of each recorded service manager call in order, which lets a test check
    // both what was called and what was left alone.
    std::vector<std::string> Systemctl() const { return root.Calls("/bin/systemctl"); }
};

TEST_F(NatpmpDetectorTest, AirportGatewayFromTheFreshList)
{
    // The second entry is a decoy: the name has to come from the section of the gateway's own
    // address, not from whichever base station is listed.
    lumotest::InstallFakeSystemctl(root, true, "[192.168.77.1]\nname=\"Base Station\"\n[192.168.77.9]\nname=\"x\"\n");
    // The old list does not name the gateway. A detector that read it without waiting for the
    // restart to write the new one would return 0 here.
    root.WriteFile(SZF_AIRPORT_LIST, "[192.168.77.5]\nname=\"stale\"\n");
    NatpmpDetector detector;
    EXPECT_EQ(1, detector.Start("192.168.77.1"));
    EXPECT_EQ((Props{{"support_natpmp", "yes"},
                     {"natpmp_user_setting_name", "Base Station"},
                     {"natpmp_brand", "AirPort"},
                     {"natpmp_model", ""},
                     {"natpmp_version", ""}}),
              Stored(LUMO_NATPMP_DETECTOR_TASK));
    EXPECT_EQ((std::vector<std::string>{"is-active avahi", "restart avahi"}), Systemctl());  // natpmpd kept
}

TEST_F(NatpmpDetectorTest, Outcomes)
{
    struct {
        const char *name;
        // What the fake service manager writes as the AirPort list when multicast DNS is
        // restarted.
        std::string list;
        const char *gateway;
        bool unknownMarker;
        int result;
        Props props;
    } cases[] = {
        {"not in the list", "[192.168.77.9]\nname=\"x\"\n", "192.168.77.1", false, 0, {{"support_natpmp", "no"}}},
        {"no name",
         "[192.168.77.1]\nother=\"1\"\n",
         "192.168.77.1",
         false,
         1,
         {{"support_natpmp", "yes"},
          {"natpmp_user_setting_name", ""},
          {"natpmp_brand", "AirPort"},
          {"natpmp_model", ""},
          {"natpmp_version", ""}}},
        {"support forced unknown",
         "[192.168.77.1]\nname=\"B\"\n",
         "192.168.77.1",
         true,
         1,
         {{"support_natpmp", "unknown"},
          {"natpmp_user_setting_name", "B"},
          {"natpmp_brand", "AirPort"},
          {"natpmp_model", ""},
          {"natpmp_version", ""}}},
        {"empty gateway", "[192.168.77.1]\nname=\"B\"\n", "", false, 0, {}},
    };
    for (const auto &c : cases) {
        lumotest::InstallFakeSystemctl(root, true, c.list);
        // Drops the calls of the previous row, so that the last call examined below belongs to
        // this run.
        root.Remove("/calls/systemctl.log");
        // The marker outlives a detector, so it has to be removed again for rows that do not want
        // it; otherwise the row after the forced one would also see "unknown".
        if (c.unknownMarker)
            root.WriteFile("/tmp/debug_pf_support_unknown", "");
        else
            root.Remove("/tmp/debug_pf_support_unknown");
        NatpmpDetector detector;
        EXPECT_EQ(c.result, detector.Start(c.gateway)) << c.name;
        // The empty gateway row expects an empty map: the run ends without publishing even "no".
        EXPECT_EQ(c.props, Stored(LUMO_NATPMP_DETECTOR_TASK)) << c.name;
        // The emptiness test comes first because back() on an empty vector is undefined.
        bool stopped = !Systemctl().empty() && Systemctl().back() == "stop natpmpd";
        // With a gateway that does not answer by itself, natpmpd must be stopped exactly when
        // Start returns 0. The forced "unknown" row returns 1 and so keeps the daemon running.
        EXPECT_EQ(c.result == 0, stopped) << c.name;
    }
}

// Any NAT-PMP router, not only an AirPort base station: the gateway answering a public-address
// request is one. No brand is published (the UPnP description names it); natpmpd keeps running.
TEST_F(NatpmpDetectorTest, GatewayThatAnswersNatpmpItselfIsANatpmpRouter)
{
    lumo::sim::SetNatpmpPresent(true);
    struct {
        const char *name;
        bool avahi;
        std::string list;
        // 1 is kept for a gateway found in the AirPort list. One that merely answers NAT-PMP gives
        // 0 although support_natpmp is "yes", so callers cannot take 0 to mean no support.
        int result;
        Props props;
        std::vector<std::string> systemctl;
    } cases[] = {
        {"not in the AirPort list", true, "[192.168.77.9]\nname=\"x\"\n", 0,
         {{"support_natpmp", "yes"}, {"natpmp_source", "gateway"}}, {"is-active avahi", "restart avahi"}},
        {"no multicast DNS service", false, "", 0, {{"support_natpmp", "yes"}, {"natpmp_source", "gateway"}},
         {"is-active avahi"}},
        {"an AirPort: the list names it", true, "[192.168.77.1]\nname=\"B\"\n", 1,
         {{"support_natpmp", "yes"},
          {"natpmp_user_setting_name", "B"},
          {"natpmp_brand", "AirPort"},
          {"natpmp_model", ""},
          {"natpmp_version", ""}},
         {"is-active avahi", "restart avahi"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lumotest::InstallFakeSystemctl(root, c.avahi, c.list);
        root.Remove("/calls/systemctl.log");
        // Clears the recorded calls only. The presence set before the loop has to hold for every
        // row.
        lumo::sim::ClearCalls();
        NatpmpDetector detector;
        EXPECT_EQ(c.result, detector.Start("192.168.77.1"));
        EXPECT_EQ(c.props, Stored(LUMO_NATPMP_DETECTOR_TASK));
        // None of the rows expects "stop natpmpd", not even those with result 0, unlike the
        // gateways that do not answer.
        EXPECT_EQ(c.systemctl, Systemctl());
        // The gateway is asked directly only when the list does not name it: one initialisation
        // for the rows with result 0, no simulator call for the AirPort row.
        EXPECT_EQ(c.result == 0 ? std::vector<std::string>{"natpmp-init"} : std::vector<std::string>{},
                  lumo::sim::Calls());
    }
}

TEST_F(NatpmpDetectorTest, WithoutMulticastDnsTheListNeverComesAndNatpmpdStops)
{
    // The list would name the gateway, but it is written only by a restart. An inactive service is
    // not restarted, so the detector finds nothing and reports "no".
    lumotest::InstallFakeSystemctl(root, false, "[192.168.77.1]\nname=\"B\"\n");
    NatpmpDetector detector;
    EXPECT_EQ(0, detector.Start("192.168.77.1"));  // waits the whole six seconds
    EXPECT_EQ((Props{{"support_natpmp", "no"}}), Stored(LUMO_NATPMP_DETECTOR_TASK));
    EXPECT_EQ((std::vector<std::string>{"is-active avahi", "stop natpmpd"}), Systemctl());
    // There was no old list to delete. The failed removal is logged and the detection carries on.
    EXPECT_TRUE(root.Logged("remove SZF_AIRPORT_LIST=/tmp/airport.tcp.local failed"));
}

// The filling: what the two detectors published, the UPnP router database, and the result.
struct FillCase {
    const char *name;
    // The records of the two detectors as they stand when the result is filled. An empty map
    // stands for a detector that published nothing.
    Props natpmp, upnp;
    // Passed on as the second argument. When true, the UPnP record is not relied on for support:
    // the timed-out rows expect no support and no limit, even with a stored "yes", while the brand
    // is still copied.
    bool timeout;
    int ret;
    LUMO_ROUTER_SUPPORT upnpSupport, natpmpSupport, changePort;
    // -1 is written when no limit is known. 777 is the value put in before the call, so it marks a
    // field that was left alone.
    int maxRule;
    const char *brand, *pfpath, *userName;
};

class FillResult : public lumotest::RootTest {
protected:
    // Writes a record in place of a detector run, which lets the table combine states of both
    // tasks freely.
    void Publish(const char *id, const Props &props)
    {
        Ovra::TaskMgr manager("@system");
        std::unique_ptr<Ovra::Task> task(manager.createTask(id));
        // A fatal assertion in a helper leaves only the helper. The calling test goes on and would
        // then fail on its own comparisons.
        ASSERT_TRUE(task);
        // The old record goes first. Otherwise a short map, such as the empty one, would still
        // show properties of the previous row.
        task->remove();
        task->beginUpdate();
        for (const auto &p : props)
            task->setProperty(p.first, p.second);
        task->endUpdate();
    }
};

TEST_F(FillResult, Table)
{
    // Each section isolates one case: NoMax supports UPnP without a limit, Bad is off without a
    // limit, and Known is off but has a limit of 12. Unlisted, used below, has no section.
    lumotest::WriteUpnpDb(root, "[AirPort//]\nsupport=\"yes\"\nmax=\"20\"\n"
                                "[SimNet/R/1]\nsupport=\"yes\"\nsupport_change_port=\"yes\"\nmax=\"32\"\n"
                                "[NoMax/R/1]\nsupport=\"yes\"\n"
                                "[Bad/R/1]\nsupport=\"no\"\nsupport_change_port=\"yes\"\n"
                                "[Known/R/1]\nsupport=\"no\"\nmax=\"12\"\n");
    const Props sim = {{"support_upnp", "yes"}, {"router_brand", "SimNet"}, {"router_model", "R"},
                       {"router_version", "1"}, {"able_get_brand_model_version", "yes"}, {"upnp_pfpath", "S: R(1)"}};
    const Props airport = {{"support_natpmp", "yes"}, {"natpmp_user_setting_name", "Base"},
                           {"natpmp_brand", "AirPort"}, {"natpmp_model", ""}, {"natpmp_version", ""}};
    const Props noNatpmp = {{"support_natpmp", "no"}};
    const Props gatewayNatpmp = {{"support_natpmp", "yes"}, {"natpmp_source", "gateway"}};
    Props noMax = sim, bad = sim, unknown = sim, unnamed = {{"support_upnp", "no"}};
    Props known = sim;
    // Brand and published support are changed together, so that the record agrees with the
    // database section it points to.
    known["router_brand"] = "Known";
    known["support_upnp"] = "no";
    noMax["router_brand"] = "NoMax";
    bad["router_brand"] = "Bad";
    bad["support_upnp"] = "no";
    unknown["router_brand"] = "Unlisted";
    unknown["support_upnp"] = "unknown";
    const LUMO_ROUTER_SUPPORT N = LUMO_ROUTER_SUPPORT_NO, Y = LUMO_ROUTER_SUPPORT_YES, U = LUMO_ROUTER_SUPPORT_UNKNOWN;
    // At most one protocol is reported as supported. With UPnP on, an AirPort record still wins:
    // UPnP becomes no, and the limit 20 and brand come from the AirPort entry. A gateway that only
    // answered NAT-PMP yields instead: UPnP on gives yes, no, 32. It is chosen only when UPnP is
    // "no", and an unknown UPnP stays unknown. Choosing NAT-PMP reports a changeable port even
    // where the database has no such line, as in Known.
    const FillCase cases[] = {
        {"upnp router", noNatpmp, sim, false, 0, Y, N, Y, 32, "SimNet", "S: R(1)", ""},
        {"airport wins", airport, sim, false, 0, N, Y, Y, 20, "AirPort", "", "Base"},
        {"upnp yes without limit", noNatpmp, noMax, false, -1, Y, N, U, 777, "NoMax", "S: R(1)", ""},
        {"upnp no", noNatpmp, bad, false, 0, N, N, Y, -1, "Bad", "", ""},
        {"upnp unknown", noNatpmp, unknown, false, 0, U, N, U, -1, "Unlisted", "", ""},
        {"no identity", noNatpmp, unnamed, false, 0, N, N, N, -1, "", "", ""},
        {"natpmp unset", {}, sim, false, 0, N, N, N, -1, "SimNet", "", ""},
        {"upnp child timed out", noNatpmp, sim, true, 0, N, N, N, -1, "SimNet", "", ""},
        // The gateway answered NAT-PMP itself: NAT-PMP when its UPnP is off, named by UPnP.
        {"gateway natpmp, upnp off", gatewayNatpmp, bad, false, 0, N, Y, Y, -1, "Bad", "", ""},
        {"gateway natpmp, upnp off, limit known", gatewayNatpmp, known, false, 0, N, Y, Y, 12, "Known", "", ""},
        {"gateway natpmp, no upnp answer", gatewayNatpmp, unnamed, false, 0, N, Y, Y, -1, "", "", ""},
        {"gateway natpmp, upnp on", gatewayNatpmp, sim, false, 0, Y, N, Y, 32, "SimNet", "S: R(1)", ""},
        {"gateway natpmp, upnp unknown", gatewayNatpmp, unknown, false, 0, U, N, U, -1, "Unlisted", "", ""},
        {"gateway natpmp, timed out", gatewayNatpmp, sim, true, 0, N, N, N, -1, "SimNet", "", ""},
    };
    for (const auto &c : cases) {
        Publish(LUMO_NATPMP_DETECTOR_TASK, c.natpmp);
        Publish(LUMO_UPNP_DETECTOR_TASK, c.upnp);
        LUMO_ROUTER_DETECT_RESULT result;
        // Zeroing makes the strings empty, so a row that expects "" passes only if nothing was
        // written there.
        memset(&result, 0, sizeof(result));
        // A value the database never gives. The row without a limit returns -1 and must leave it
        // as it is, while the other rows must overwrite it.
        result.nMaxRule = 777;
        EXPECT_EQ(c.ret, fillRouterDetectResult(&result, c.timeout)) << c.name;
        EXPECT_EQ(c.upnpSupport, result.supportUpnp) << c.name;
        EXPECT_EQ(c.natpmpSupport, result.supportNatpmp) << c.name;
        EXPECT_EQ(c.changePort, result.supportChangePort) << c.name;
        EXPECT_EQ(c.maxRule, result.nMaxRule) << c.name;
        EXPECT_STREQ(c.brand, result.szBrand) << c.name;
        EXPECT_STREQ(c.pfpath, result.szPfPath) << c.name;
        EXPECT_STREQ(c.userName, result.szUserSettingName) << c.name;
    }
    EXPECT_TRUE(root.Logged("can not get max rule, this router may not in routerdb"));
    EXPECT_TRUE(root.Logged("failed, support natpmp is impossible unknow case"));
    EXPECT_EQ(-1, fillRouterDetectResult(nullptr, false));
}

TEST_F(FillResult, GetResultReadsTheLastDetectionAndKeepsOtherFields)
{
    lumotest::WriteUpnpDb(root, "[SimNet/R/1]\nsupport=\"yes\"\nmax=\"32\"\n");
    // No detector runs in this test: the two stored records are the only source of the answer.
    Publish(LUMO_NATPMP_DETECTOR_TASK, {{"support_natpmp", "no"}});
    Publish(LUMO_UPNP_DETECTOR_TASK, {{"support_upnp", "yes"},
                                      {"router_brand", "SimNet"},
                                      {"router_model", "R"},
                                      {"router_version", "1"},
                                      {"able_get_brand_model_version", "yes"}});
    LUMO_ROUTER_DETECT_RESULT result;
    memset(&result, 0, sizeof(result));
    // The address and the progress belong to the caller. They are given non-zero values so that a
    // fill which cleared the whole structure would show.
    snprintf(result.szGatewayIP, sizeof(result.szGatewayIP), "192.168.77.1");
    result.progress = 55;
    EXPECT_EQ(0, VLibGetRouterDetectResult(&result));
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_YES, result.supportUpnp);
    EXPECT_EQ(32, result.nMaxRule);
    EXPECT_STREQ("192.168.77.1", result.szGatewayIP);
    EXPECT_EQ(55, result.progress);
    EXPECT_EQ(-1, VLibGetRouterDetectResult(nullptr));
    EXPECT_TRUE(root.Logged("Bad parameter, detectResult is NULL"));
}

}  // namespace
