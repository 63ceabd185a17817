// Port mapping over the UPnP IGD client, with random router ports for taken ones.
#include "lumoportmap/RouterPortMapProtocol.h"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumonet.h"
#include "lumoplatform/lumopf.h"
#include "lumoportmap/PortList.h"
#include "lumoportmap/SSDPEscape.h"
#include "lumoportmap/SaveMappings.hpp"
#include "lumoportmap/TestMappings.hpp"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

const int kLookupPresent = 2;
// The router's answer for a port another mapping holds (ConflictInMappingEntry).
const int kUpnpErrConflict = 718;
// Random router ports tried for one mapping when the ones drawn are held by other mappings.
const int kRandomDraws = 4;
// The router's answer for a mapping that does not exist (NoSuchEntryInArray).
const int kUpnpErrNoSuchEntry = 714;
const int kGatewayIfNameSize = 1024;

using lumo::savemap::Via;

// The client's answer to an add of a port another mapping holds.
bool Held(int added) { return added == LUMO_UPNP_ERR_CONFLICT || added == kUpnpErrConflict; }

}  // namespace

RouterPortMapProtocolUpnp::RouterPortMapProtocolUpnp(const char *szIfIP_)
{
    LUMOPFDLog(7, "(%s:%d)szIfIP=%s", LUMO_POS, szIfIP_ ? szIfIP_ : "(null)");
    memset(szIfIP, 0, sizeof(szIfIP));
    if (szIfIP_ != nullptr)
        snprintf(szIfIP, sizeof(szIfIP), "%s", szIfIP_);
    memset(&upnp, 0, sizeof(upnp));
}

RouterPortMapProtocolUpnp::~RouterPortMapProtocolUpnp() = default;

// The gateway from the description URL the client knows (the setting, or the one discovery
// remembered) without a search; only when none serves is the firewall opened for a search.
int RouterPortMapProtocolUpnp::StartClient(const char *szIfName)
{
    int known = LUMOUpnpInitKnown(LUMO_UPNP_LOCAL_PORT, szIfName, &upnp);
    if (known == 0)
        return 0;
    if (known < 0)
        return -1;
    SsdpFwOpening opening;
    return LUMOUpnpInitSearch(LUMO_UPNP_LOCAL_PORT, szIfName, &upnp) < 0 ? -1 : 0;
}

// The router's table is not read here: a save looks up the ports it asks for, so that its cost
// follows what it changes and not how many mappings the router holds.
int RouterPortMapProtocolUpnp::init()
{
    if (szIfIP[0] == '\0' && LUMOUpnpDefaultGatewayInterfaceAddressGet(szIfIP, sizeof(szIfIP)) < 0) {
        szIfIP[0] = '\0';
        LUMOPFDLog(3, "(%s:%d)Fail to get IP address of interface responding to default gateway.", LUMO_POS);
        return -1;
    }
    char szIfName[kGatewayIfNameSize] = {0};
    if (LUMONetDefaultGatewayInterfaceGet(szIfName, sizeof(szIfName)) < 0) {
        LUMOPFDLog(3, "(%s:%d)Fail to get interface corresponding to gateway.", LUMO_POS);
        return -1;
    }
    if (StartClient(szIfName) < 0) {
        LUMOPFDLog(3, "(%s:%d)Fail to init Upnp", LUMO_POS);
        return -1;
    }
    // Test mappings a killed compatibility test left go before anything else is asked.
    lumo::testmap::TakeBackStale(&upnp);
    return 0;
}

int RouterPortMapProtocolUpnp::clean()
{
    LUMOUpnpCleanup(&upnp);
    return 0;
}

bool RouterPortMapProtocolUpnp::ReadTableWithin(int nMaxRequests)
{
    return LUMOUpnpTableReadWithin(&upnp, nMaxRequests) == 1;
}

bool RouterPortMapProtocolUpnp::HoldsMapping(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol)
{
    return LUMOUpnpIsPortMapKnownTo(szIfIP, routerPort, hoskPort, ToProtocolString(protocol), &upnp) ==
           kLookupPresent;
}

int RouterPortMapProtocolUpnp::AddConfirmed(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol, int &added)
{
    const char *szProtocol = ToProtocolString(protocol);
    // Routers differ in what the add answers; whether the mapping is there, to this device
    // port, decides.
    added = LUMOUpnpPortMappingAdd(szIfIP, routerPort, hoskPort, szProtocol, &upnp);
    if (LUMOUpnpIsPortMapFoundTo(szIfIP, routerPort, hoskPort, szProtocol, &upnp) == kLookupPresent)
        return 0;
    // Some routers show a new mapping only a moment later; one that stopped answering will not,
    // nor will a port another mapping holds.
    if (!Held(added) && LUMOUpnpSessionUsable(&upnp)) {
        sleep(1);
        if (LUMOUpnpIsPortMapFoundTo(szIfIP, routerPort, hoskPort, szProtocol, &upnp) == kLookupPresent)
            return 0;
    }
    LUMOPFDLog(3, "(%s:%d)add fix port (%d, %d, %s) failed: %d, UPnPErr: %d", LUMO_POS, hoskPort, routerPort,
               szProtocol, added, LUMOUpnpErrGet(&upnp));
    return -1;
}

// One checked add, as AddChangePort; blHeld tells that another mapping holds the router port.
// An add the look-ups did not confirm may still have mapped: a router that answered an error
// and mapped, or one that shows the mapping later still. Left alone, nothing would record or
// remove it. An add refused as another device's port mapped nothing of ours.
int RouterPortMapProtocolUpnp::CheckedAdd(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol, bool &blHeld)
{
    blHeld = false;
    if (!lumo::savemap::Touch(Via::Upnp, szIfIP, {routerPort, hoskPort, protocol}))
        return -1;
    int added = 0;
    int r = AddConfirmed(hoskPort, routerPort, protocol, added);
    blHeld = Held(added);
    if (r == 0)
        return 0;
    if (added <= 0 && LUMOPFIsValidPortNo(routerPort))  // positive: the client's conflict code
        TakeBack(hoskPort, routerPort, protocol);
    return -1;
}

int RouterPortMapProtocolUpnp::AddChangePort(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol,
                                             LUMO_ROUTER_PORT_ADD_STATUS &status)
{
    status = LUMO_ROUTER_PORT_ADD_FAILED;
    bool blHeld = false;
    return CheckedAdd(hoskPort, routerPort, protocol, blHeld);
}

void RouterPortMapProtocolUpnp::TakeBack(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol)
{
    const char *szProtocol = ToProtocolString(protocol);
    // The client removes the mapping only when it is this device's.
    if (LUMOUpnpPortMappingDelete(szIfIP, routerPort, szProtocol, &upnp) == 0) {
        LUMOPFDLog(6, "(%s:%d)took back the unconfirmed add (%d, %d, %s)", LUMO_POS, hoskPort, routerPort,
                   szProtocol);
        return;
    }
    if (LUMOUpnpErrGet(&upnp) == kUpnpErrNoSuchEntry)
        return;
    LUMOPFDLog(3, "(%s:%d)cannot take back the unconfirmed add (%d, %d, %s), UPnPErr: %d: left for removal",
               LUMO_POS, hoskPort, routerPort, szProtocol, LUMOUpnpErrGet(&upnp));
    leftMappings.push_back({hoskPort, routerPort, protocol});
    // It may be ours on the router: never draw it as a free port.
    portGenerator.addOccupiedPort(routerPort, protocol);
}

// False when the router shows a mapping on the port, whoever's: a random port must not take
// one of this device's own mappings (another rule's) any more than another device's. A look-up
// that tells nothing leaves the decision to the checked add. The answer teaches the client, so
// the add asks no second time.
bool RouterPortMapProtocolUpnp::PortFree(int routerPort, LUMO_PORTMAP_PROTOCOL protocol)
{
    return LUMOUpnpIsPortMapFound(nullptr, routerPort, ToProtocolString(protocol), &upnp) != kLookupPresent;
}

// A random router port that the router shows free (looked up unless the client knows it), drawn
// again while the ones drawn are held (or the router answers 718), at most kRandomDraws times.
// -1 when none was mapped.
int RouterPortMapProtocolUpnp::AddAtRandomPort(int hoskPort, LUMO_PORTMAP_PROTOCOL protocol, int nAttempt)
{
    int port = -1;
    for (int draw = 0; draw < kRandomDraws; ++draw) {
        port = portGenerator.genPort(protocol);
        if (port < 0) {
            LUMOPFDLog(3, "(%s:%d)portGenerator.genPort(%d)=%d failed (%d)", LUMO_POS, protocol, port, nAttempt);
            return -1;
        }
        bool blHeld = !PortFree(port, protocol);
        if (!blHeld && CheckedAdd(hoskPort, port, protocol, blHeld) == 0)
            return port;
        if (!blHeld || !LUMOUpnpSessionUsable(&upnp))
            break;
        portGenerator.addOccupiedPort(port, protocol);
    }
    if (nAttempt == 1)
        LUMOPFDLog(3, "(%s:%d)the finalExternalPort has rand() but add (%d, %d, %s) still failed", LUMO_POS, hoskPort,
                   port, ToProtocolString(protocol));
    return -1;
}

int RouterPortMapProtocolUpnp::AddRandomPort(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol,
                                             LUMO_ROUTER_PORT_ADD_STATUS &status)
{
    status = LUMO_ROUTER_PORT_ADD_FAILED;
    int mapped = -1;
    if (routerPort >= 1 && !portGenerator.isConflict(routerPort, protocol)) {
        bool blHeld = false;
        if (CheckedAdd(hoskPort, routerPort, protocol, blHeld) == 0) {
            mapped = routerPort;
        } else if (!LUMOUpnpSessionUsable(&upnp)) {
            return -1;  // the router stopped answering: another port would fare no better
        } else {
            if (blHeld)
                portGenerator.addOccupiedPort(routerPort, protocol);  // another mapping's: not tried again
            mapped = AddAtRandomPort(hoskPort, protocol, 2);
        }
    } else {
        mapped = AddAtRandomPort(hoskPort, protocol, 1);
    }
    if (mapped < 0)
        return -1;
    portGenerator.addOccupiedPort(mapped, protocol);
    if (mapped == routerPort) {
        status = LUMO_ROUTER_PORT_ADD_SAME_PORT;
        return 0;
    }
    status = LUMO_ROUTER_PORT_ADD_CHANGED_PORT;
    return mapped;
}

int RouterPortMapProtocolUpnp::DeleteChangePort(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol)
{
    const char *szProtocol = ToProtocolString(protocol);
    if (!lumo::savemap::Touch(Via::Upnp, szIfIP, {routerPort, hoskPort, protocol}))
        return -1;
    int result = LUMOUpnpPortMappingDelete(szIfIP, routerPort, szProtocol, &upnp);
    if (result < 0 && LUMOUpnpErrGet(&upnp) == kUpnpErrNoSuchEntry) {
        // Already gone: the goal of a delete is reached.
        LUMOPFDLog(7, "(%s:%d)no mapping of (%d, %d, %s) to delete", LUMO_POS, hoskPort, routerPort, szProtocol);
        result = 0;
    }
    if (result < 0) {
        LUMOPFDLog(3, "(%s:%d)delete port (%s, %d, %d, %s) failed: %d, UPnPErr: %d", LUMO_POS, szIfIP, hoskPort,
                   routerPort, szProtocol, result, LUMOUpnpErrGet(&upnp));
        return -1;
    }
    portGenerator.delOccupiedPort(routerPort, protocol);
    return 0;
}

int RouterPortMapProtocolUpnp::ForceDeleteChangePort(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol)
{
    const char *szProtocol = ToProtocolString(protocol);
    if (!lumo::savemap::Touch(Via::Upnp, szIfIP, {routerPort, hoskPort, protocol}))
        return -1;
    int result = LUMOUpnpPortMappingDelete(nullptr, routerPort, szProtocol, &upnp);
    if (result < 0 && LUMOUpnpErrGet(&upnp) == kUpnpErrNoSuchEntry) {
        LUMOPFDLog(7, "(%s:%d)no mapping of (%d, %d, %s) to delete", LUMO_POS, hoskPort, routerPort, szProtocol);
        result = 0;
    }
    if (result < 0) {
        LUMOPFDLog(3, "(%s:%d)force delete port (%d, %d, %s) failed: %d, UPnPErr: %d", LUMO_POS, hoskPort,
                   routerPort, szProtocol, result, LUMOUpnpErrGet(&upnp));
        return -1;
    }
    portGenerator.delOccupiedPort(routerPort, protocol);
    return 0;
}

bool RouterPortMapProtocolUpnp::IsUpnp() { return true; }

int RouterPortMapProtocolUpnp::GetOtherDeviceUsePortNumber(int *ports, int capacity)
{
    return LUMOUpnpGetOtherDeviceUsedPorts(&upnp, ports, capacity);
}

bool RouterPortMapProtocolUpnp::IsAnyPortOnRouter() { return LUMOUpnpIsAnyPortOnRouter(&upnp) == 1; }
