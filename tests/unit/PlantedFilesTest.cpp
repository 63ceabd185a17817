// Files under /tmp that steer detection (the debug_pf_ markers and the AirPort list) count only
// when no other local user could have put them there: a regular file of root (or of the user
// the library runs as), writable by nobody else, and not a link.
#include "DetectSupport.hpp"

#include "lumoplatform/SimRouter.hpp"

#include "lumoplatform/TaskMgr.hpp"
#include "lumoplatform/vlibc.h"
#include "lumoportmap/NatpmpDetector.h"
#include "lumoportmap/RouterUpnpDB.h"
#include "lumoportmap/UpnpDetector.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

const uid_t kOtherUser = 65534;

// How a file at a path was put there; false when this run cannot make it (not root).
struct Planting {
    const char *name;
    bool honoured;
    bool needsRoot;
    std::function<void(const lumotest::TestRoot &, const std::string &)> make;
};

std::vector<Planting> Plantings()
{
    return {
        {"root's own, 0644", true, false, [](const lumotest::TestRoot &, const std::string &) {}},
        {"writable by everyone", false, false,
         [](const lumotest::TestRoot &r, const std::string &p) { chmod(r.Path(p).c_str(), 0666); }},
        {"writable by its group", false, false,
         [](const lumotest::TestRoot &r, const std::string &p) { chmod(r.Path(p).c_str(), 0664); }},
        {"another user's", false, true,
         [](const lumotest::TestRoot &r, const std::string &p) {
             ASSERT_EQ(0, chown(r.Path(p).c_str(), kOtherUser, kOtherUser));
         }},
        {"a link to a file of root", false, false,
         [](const lumotest::TestRoot &r, const std::string &p) {
             std::string target = r.Path("/etc/target");
             ASSERT_EQ(0, rename(r.Path(p).c_str(), target.c_str()));
             ASSERT_EQ(0, symlink(target.c_str(), r.Path(p).c_str()));
         }},
        {"a FIFO", false, false,
         [](const lumotest::TestRoot &r, const std::string &p) {
             unlink(r.Path(p).c_str());
             ASSERT_EQ(0, mkfifo(r.Path(p).c_str(), 0600));
         }},
    };
}

class PlantedFiles : public lumotest::RootTest {
protected:
    // The file with `content` at `path`, planted as the case says; false when the case cannot run.
    bool Plant(const Planting &p, const std::string &path, const std::string &content)
    {
        if (p.needsRoot && geteuid() != 0)
            return false;
        root.Remove(path);
        root.Remove("/etc/target");
        root.MakeDir("/etc");
        root.WriteFile(path, content, 0644);
        p.make(root, path);
        return true;
    }
};

TEST_F(PlantedFiles, DebugMarkersCountOnlyWhenNobodyElseCouldHavePlantedThem)
{
    lumotest::WriteUpnpDb(root, "[Acme/R1/v2]\nsupport=\"yes\"\n");
    RouterUpnpDB db("Acme", "R1", "v2");
    for (const Planting &p : Plantings()) {
        SCOPED_TRACE(p.name);
        if (!Plant(p, LUMO_DEBUG_SUPPORT_UNKNOWN, "") || !Plant(p, LUMO_DEBUG_UPNP_NOT_IN_DB, ""))
            continue;
        root.ClearLog();
        std::string support;
        ASSERT_TRUE(db.GetSupport(support));
        EXPECT_EQ(p.honoured ? "unknown" : "yes", support);
        EXPECT_EQ(p.honoured ? 1 : 0, VLIBCFileTrusted(LUMO_DEBUG_UPNP_NOT_IN_DB));
        if (!p.honoured) {
            EXPECT_TRUE(root.Logged(std::string(LUMO_DEBUG_SUPPORT_UNKNOWN) +
                                    " is not a file of root writable only by its owner, ignored"));
        }
    }
    root.Remove(LUMO_DEBUG_SUPPORT_UNKNOWN);
    EXPECT_EQ(0, VLIBCFileTrusted(LUMO_DEBUG_SUPPORT_UNKNOWN));
    EXPECT_EQ(0, VLIBCFileTrusted(nullptr));
}

// A list planted in place of the multicast DNS service's one does not make the gateway an AirPort
// router (the detector waits for the service's own list, which never comes here).
TEST_F(PlantedFiles, AirportListCountsOnlyWhenTheServiceWroteIt)
{
    lumotest::WriteUpnpDb(root, "[AirPort//]\nsupport=\"yes\"\nmax=\"20\"\n");
    lumo::sim::Reset();
    lumo::sim::SetNatpmpPresent(false);  // only the list could make it a NAT-PMP router
    const char *list = "[192.168.77.1]\nname=\"Planted\"\n";
    for (const Planting &p : Plantings()) {
        if (p.honoured || std::string(p.name) == "a FIFO" || std::string(p.name) == "writable by its group")
            continue;  // one wait of the whole list time per case: the distinct ways only
        SCOPED_TRACE(p.name);
        if (!Plant(p, "/calls/planted", list))
            continue;
        // The service manager's "restart" puts the planted file in place of the list.
        root.InstallProgram("/bin/systemctl", "case \"$1 $2\" in\n  \"is-active avahi\") exit 0 ;;\n"
                                              "  \"restart avahi\") mv \"" + root.Path("/calls/planted") +
                                                  "\" \"" + root.Path(SZF_AIRPORT_LIST) + "\"; exit 0 ;;\nesac\nexit 0");
        root.MakeDir("/run/systemd/system");
        NatpmpDetector detector;
        EXPECT_EQ(0, detector.Start("192.168.77.1"));
        EXPECT_EQ("no", NatpmpDetector::GetSupportNatpmp());
        EXPECT_EQ("", NatpmpDetector::GetBrand());
    }
}

}  // namespace
