// UPnP compatibility test engine: talks to the router through the UPnP client directly and
// counts what each single mapping did.
#include "lumoportmap/CompatibilityTest.h"

#include "lumoplatform/Journal.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumonet.h"
#include "lumoplatform/vlibc.h"
#include "lumoportmap/PortList.h"
#include "lumoportmap/SSDPEscape.h"
#include "lumoportmap/TestMappings.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace compatibility {

const int32_t CompatibilityTest::MAX_RULE_TEST_BEGIN = 32768;
const int32_t CompatibilityTest::MAX_RULE_TEST_END = 65535;
const int32_t CompatibilityTest::MAX_RULE_TEST = 100;
const float CompatibilityTest::THRESHOLD_FIXED_PORT_TEST = 0.7f;
const float CompatibilityTest::THRESHOLD_CHANGE_PORT_TEST = 0.7f;

namespace {

// Written by the signal handler, read between steps.
volatile sig_atomic_t gCanceled = 0;

// Index up to which the router's table is walked: 101 entries say "more than 100".
const int kMaxExistingIndex = 100;
const int kIfNameSize = 1024;

// Only sets the flag: little else is allowed inside a signal handler.
void OnCancelSignal(int) { gCanceled = 1; }

}  // namespace

void registerCancelable()
{
    // Cleared before the handlers are installed; the other way round, a signal arriving in between
    // would be wiped out.
    gCanceled = 0;
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = OnCancelSignal;
    sigemptyset(&action.sa_mask);
    // Router calls in progress carry on to their own deadline; the run checks the flag after each.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool isCanceled() { return gCanceled != 0 || lumo::journal::StopRequested(); }

// maxRule stays -1 until testMax has run. With initialized false, release() does nothing, so an
// object that was not set up can be destroyed.
CompatibilityTest::CompatibilityTest()
    : existingPortMapCount(0), successCount(0), occupiedCount(0), maxRule(-1), initialized(false)
{
    memset(&upnp, 0, sizeof(upnp));
    memset(szIfIP, 0, sizeof(szIfIP));
}

CompatibilityTest::~CompatibilityTest() { release(); }

void CompatibilityTest::release()
{
    // Makes release() repeatable: the destructor and restartClient both call it, and one client
    // start must get one cleanup.
    if (!initialized)
        return;
    LUMOUpnpCleanup(&upnp);
    initialized = false;
}

// Returns 0 when ready, 1 when already initialized, and -1 on failure or cancellation. A -1 can
// come after the client has started; it then stays initialized, and release() still has to clean
// it up.
int CompatibilityTest::init(UPnP_model &model)
{
    if (initialized)
        return 1;
    memset(&upnp, 0, sizeof(upnp));
    if (LUMOUpnpDefaultGatewayInterfaceAddressGet(szIfIP, sizeof(szIfIP)) < 0) {
        LUMOPFDLog(3, "(%s:%d)Fail to get IP address of interface responding to default gateway.", LUMO_POS);
        return -1;
    }
    char szIfName[kIfNameSize] = {0};
    if (LUMONetDefaultGatewayInterfaceGet(szIfName, sizeof(szIfName)) < 0) {
        LUMOPFDLog(3, "(%s:%d)Fail to get interface corresponding to gateway.", LUMO_POS);
        return -1;
    }
    ifName = szIfName;
    SsdpFwOpening opening;
    if (LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, szIfName, &upnp) < 0) {
        LUMOPFDLog(3, "(%s:%d)Fail to init Upnp", LUMO_POS);
        return -1;
    }
    // Set before the later returns, so that the destructor closes the client on those paths too.
    initialized = true;
    // What a killed test left goes before this one counts the router's table.
    lumo::testmap::TakeBackStale(&upnp);
    if (isCanceled())
        return -1;
    model = upnp.model;
    LUMOPFDLog(6, "(%s:%d)CompatibilityTest::init=%s/%s/%s success", LUMO_POS, model.szBrand, model.szModel,
               model.szVersion);
    existingPortMapCount = getPortMapNumberFromRouter();
    // The count ends at the first failed read, whether that is the end of the table or a dead
    // session. Only this check keeps a short count from a dead session from being used.
    if (sessionDown()) {
        LUMOPFDLog(3, "(%s:%d)the router did not answer in time, test ended", LUMO_POS);
        return -1;
    }
    return isCanceled() ? -1 : 0;
}

// False when no client is running, so a failed restart does not show up here as a session that is
// down.
bool CompatibilityTest::sessionDown() { return initialized && LUMOUpnpSessionUsable(&upnp) != 1; }

// Needs the interface name that init() stored. On failure the object is left uninitialized, as the
// old client is already released.
int CompatibilityTest::restartClient()
{
    release();
    memset(&upnp, 0, sizeof(upnp));
    SsdpFwOpening opening;
    if (LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, ifName.c_str(), &upnp) < 0) {
        LUMOPFDLog(3, "(%s:%d)Fail to init Upnp again to clean up", LUMO_POS);
        return -1;
    }
    initialized = true;
    return 0;
}

int CompatibilityTest::getPortMapNumberFromRouter()
{
    // The first index that cannot be read is the count: failure at 0 gives 0, at 37 gives 37. If
    // indexes 0 to 100 all answer, the result is 101.
    for (int index = 0; index <= kMaxExistingIndex; ++index) {
        LUMO_UPNP_PORTMAP_ENTRY entry;
        memset(&entry, 0, sizeof(entry));
        if (LUMOUpnpPortMappingGet(index, &upnp, &entry) != 0)
            return index;
    }
    LUMOPFDLog(3, "(%s:%d)there are more than %d existed rules on routers.. break", LUMO_POS, kMaxExistingIndex + 1);
    return kMaxExistingIndex + 1;
}

// Callers rely on 0 for no mapping and 2 for one that leads to this device. Answers other than 0,
// 1 and 2 become -1, "cannot tell".
int CompatibilityTest::findPort(int routerPort, LUMO_PORTMAP_PROTOCOL protocol)
{
    int r = LUMOUpnpIsPortMapFound(szIfIP, routerPort, ToProtocolString(protocol), &upnp);
    return r == 0 || r == 1 || r == 2 ? r : -1;
}

// Returns 0 when the mapping was added and then seen in the router's table, 1 on failure, 2 when
// the port is occupied, and 3 when its state cannot be looked up. After 0 the mapping is on the
// router and the caller has to remove it.
int CompatibilityTest::addPortBasic(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol)
{
    const char *szProtocol = ToProtocolString(protocol);
    if (VLIBCFileTrusted(LUMO_DEBUG_COMPATIBILITY_CANT_WRITE)) {
        LUMOPFDLog(3, "(%s:%d)simulate add port but can't find, (%d, %d, %s) ...", LUMO_POS, hoskPort, routerPort,
                   szProtocol);
        return 1;
    }
    // A mapping this device already has on that port (a rule in use) would be replaced by the
    // add and then removed by the test: it is left alone and counts as occupied. A port whose
    // state the router cannot tell might hold one as well: it is not used at all.
    int before = findPort(routerPort, protocol);
    if (before == 2) {
        LUMOPFDLog(4, "(%s:%d)router port (%d, %s) already maps to this device, left alone", LUMO_POS, routerPort,
                   szProtocol);
        return 2;
    }
    // The second lookup names no address. The port goes on to the add only if that lookup finds a
    // mapping, and the router's conflict answer can then report it as occupied.
    if (before != 0 && LUMOUpnpIsPortMapFound(nullptr, routerPort, szProtocol, &upnp) != 2) {
        LUMOPFDLog(4, "(%s:%d)router port (%d, %s) cannot be looked up, not used", LUMO_POS, routerPort, szProtocol);
        return 3;
    }
    const auto key = std::make_pair(routerPort, protocol);
    // Recorded before the add: if the process is killed right after it, the journal already names
    // the mapping for a later run to take back.
    if (!holdMayBe(key, hoskPort)) {
        LUMOPFDLog(3, "(%s:%d)test mapping (%d, %d, %s) not recorded, not added", LUMO_POS, hoskPort, routerPort,
                   szProtocol);
        return 1;
    }
    int r = LUMOUpnpPortMappingAdd(szIfIP, routerPort, hoskPort, szProtocol, &upnp);
    // The router refused because of another mapping, so nothing of this test is there and the
    // record can go.
    if (r == LUMO_UPNP_ERR_CONFLICT) {
        holdGone(key);
        return 2;
    }
    // The router's table decides; the add's answer only picks the message.
    int f = findPort(routerPort, protocol);
    if (f == 2) {
        if (r != 0)
            LUMOPFDLog(3, "(%s:%d)add port return fail, but find port success, strange, (%d, %d, %s) ...", LUMO_POS,
                       hoskPort, routerPort, szProtocol);
        return 0;
    }
    if (f == 0 && r == 0)
        LUMOPFDLog(3, "(%s:%d)add port return success, but find port failed, strange, (%d, %d, %s) ...", LUMO_POS,
                   hoskPort, routerPort, szProtocol);
    // The router may hold the mapping all the same (it said it made it, or the lookup could not
    // tell): the test must not leave it behind.
    if ((r == 0 || f != 0) && !sessionDown()) {
        if (LUMOUpnpPortMappingDelete(szIfIP, routerPort, szProtocol, &upnp) == 0)
            holdGone(key);
    } else if (r != 0 && f == 0) {
        holdGone(key);
    }
    return 1;
}

int CompatibilityTest::delPortBasic(int routerPort, LUMO_PORTMAP_PROTOCOL protocol)
{
    const char *szProtocol = ToProtocolString(protocol);
    if (LUMOUpnpPortMappingDelete(szIfIP, routerPort, szProtocol, &upnp) != 0)
        return 1;
    // The delete's answer alone is not believed. Only a clear 2 counts as still there; an unclear
    // lookup passes as removed.
    if (findPort(routerPort, protocol) == 2) {
        // Still held: it stays on mayHold and on the journal.
        LUMOPFDLog(3, "(%s:%d)del port return success, but find port success, strange, (%d, %s) ...", LUMO_POS,
                   routerPort, szProtocol);
        return 1;
    }
    holdGone(std::make_pair(routerPort, protocol));
    return 0;
}

// One full round of add and delete. Returns 0 when both worked, 1 when the port was skipped, and
// -1 on failure; a mapping that was added but could not be deleted is a failure too.
int CompatibilityTest::portTest(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol)
{
    const char *szProtocol = ToProtocolString(protocol);
    LUMOPFDLog(6, "(%s:%d)Try to test (%d, %d, %s)", LUMO_POS, hoskPort, routerPort, szProtocol);
    int enAddRet = addPortBasic(hoskPort, routerPort, protocol);
    switch (enAddRet) {
    case 0:
        LUMOPFDLog(6, "(%s:%d)\tadd port: success", LUMO_POS);
        if (delPortBasic(routerPort, protocol) == 0) {
            LUMOPFDLog(6, "(%s:%d)\tdel port: success", LUMO_POS);
            ++successCount;
            LUMOPFDLog(6, "(%s:%d)\tresult: test (%d, %d, %s) success", LUMO_POS, hoskPort, routerPort, szProtocol);
            return 0;
        }
        LUMOPFDLog(3, "(%s:%d)\t... but del port: fail", LUMO_POS);
        break;
    case 1:
        LUMOPFDLog(6, "(%s:%d)\tadd port: fail", LUMO_POS);
        break;
    case 2:
        LUMOPFDLog(6, "(%s:%d)\tadd port: occupied", LUMO_POS);
        ++occupiedCount;
        LUMOPFDLog(6, "(%s:%d)\tresult: skip to test (%d, %d, %s)", LUMO_POS, hoskPort, routerPort, szProtocol);
        return 1;
    // Skipped like an occupied port but not counted as one, since nothing is known about it.
    case 3:
        LUMOPFDLog(6, "(%s:%d)\tresult: skip to test (%d, %d, %s)", LUMO_POS, hoskPort, routerPort, szProtocol);
        return 1;
    default:
        LUMOPFDLog(3, "(%s:%d)impossible here, portTest enAddRet=%d", LUMO_POS, enAddRet);
        break;
    }
    LUMOPFDLog(6, "(%s:%d)\tresult: test (%d, %d, %s) fail", LUMO_POS, hoskPort, routerPort, szProtocol);
    return -1;
}

// Leaves the mapping on the router so that mappings pile up; removeAllAddedPorts has to take them
// away afterwards.
int CompatibilityTest::testMax(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol)
{
    LUMOPFDLog(6, "(%s:%d)Try to test max : add (%d,%d,%s)", LUMO_POS, hoskPort, routerPort,
               ToProtocolString(protocol));
    if (addPortBasic(hoskPort, routerPort, protocol) != 0) {
        LUMOPFDLog(3, "(%s:%d)\tadd port failed", LUMO_POS);
    } else {
        LUMOPFDLog(6, "(%s:%d)\tadd port success", LUMO_POS);
        addedPorts[std::make_pair(routerPort, protocol)] = hoskPort;
    }
    // With 5 mappings before the test and 12 added, the result is 17. addedPorts is keyed by port
    // and protocol, so a repeated pair counts once, and a failed add leaves the sum as it was.
    maxRule = existingPortMapCount + static_cast<int32_t>(addedPorts.size());
    return maxRule;
}

bool CompatibilityTest::holdMayBe(const std::pair<int, LUMO_PORTMAP_PROTOCOL> &key, int hoskPort)
{
    long entry = lumo::testmap::Note(szIfIP, key.first, hoskPort, ToProtocolString(key.second));
    if (entry == 0)
        return false;
    // The new entry is written before the old one is forgotten, so the mapping is on the journal
    // at every moment.
    auto old = journalled.find(key);
    if (old != journalled.end())
        lumo::testmap::Forget(old->second);
    journalled[key] = entry;
    mayHold.insert(key);
    return true;
}

// Call it only once the router no longer holds the mapping: afterwards neither this object nor the
// journal remembers it. An unknown key does no harm.
void CompatibilityTest::holdGone(const std::pair<int, LUMO_PORTMAP_PROTOCOL> &key)
{
    mayHold.erase(key);
    auto it = journalled.find(key);
    if (it == journalled.end())
        return;
    lumo::testmap::Forget(it->second);
    journalled.erase(it);
}

// Every path returns 0. A removal that failed shows only in the log and in the key staying in
// mayHold and on the journal.
int CompatibilityTest::removeAllAddedPorts()
{
    if (addedPorts.empty() && mayHold.empty())
        return 0;
    // A session that went down answers nothing more: a new one cleans up.
    const bool restarted = sessionDown();
    if (restarted && restartClient() != 0) {
        for (const auto &key : mayHold)
            LUMOPFDLog(3, "(%s:%d)mapping %d:%s may be left on the router", LUMO_POS, key.first,
                       ToProtocolString(key.second));
        return 0;
    }
    // A copy, because holdGone erases from mayHold during the loop. Being a set, it also merges
    // the ports that are in both collections.
    std::set<std::pair<int, LUMO_PORTMAP_PROTOCOL>> ports = mayHold;
    for (const auto &added : addedPorts)
        ports.insert(added.first);
    for (const auto &key : ports) {
        int routerPort = key.first;
        const char *szProtocol = ToProtocolString(key.second);
        // What a new session cannot know yet, it asks first: a port the router does not hold
        // needs no removal.
        if (restarted && findPort(routerPort, key.second) == 0) {
            holdGone(key);
            continue;
        }
        int result = LUMOUpnpPortMappingDelete(szIfIP, routerPort, szProtocol, &upnp);
        if (result < 0)
            LUMOPFDLog(3, "(%s:%d)removeAllAddedPorts delete %d:%s failed, result=%d, err=%d\n", LUMO_POS,
                       routerPort, szProtocol, result, LUMOUpnpErrGet(&upnp));
        else
            holdGone(key);
    }
    return 0;
}

}  // namespace compatibility
