// Port mapping over the NAT-PMP client; the router picks another port for a taken one.
#include "lumoportmap/RouterPortMapProtocol.h"

#include "lumoplatform/lumolog.h"
#include "lumoportmap/PortList.h"
#include "lumoportmap/SaveMappings.hpp"

#include <cstring>

namespace {
// Ports of the write test that init() runs: a router that answers but maps nothing is of no use.
const int kWriteTestFirstPort = 1024;
const int kWriteTestPorts = 10;
const int kLastPort = 65535;

using lumo::savemap::Via;

// NAT-PMP mappings are this device's by its address: the journal names no client for them. A
// request that lets the router choose is recorded under the device port until the grant is known.
bool Touch(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol)
{
    return lumo::savemap::Touch(Via::Natpmp, "", {routerPort >= 1 ? routerPort : hoskPort, hoskPort, protocol});
}
}  // namespace

RouterPortMapProtocolNatpmp::~RouterPortMapProtocolNatpmp() = default;

int RouterPortMapProtocolNatpmp::init()
{
    memset(&natpmpHandle, 0, sizeof(natpmpHandle));
    if (VLibNatpmpInit(&natpmpHandle) < 0) {
        LUMOPFDLog(3, "(%s:%d)VLibNatpmpInit() failed", LUMO_POS);
        return -1;
    }
    // Device ports of kept mappings are skipped: NAT-PMP answers a request for a held device
    // port with that mapping, and removes by device port, so the test would end it.
    int failures = 0, tested = 0;
    for (int port = kWriteTestFirstPort; tested < kWriteTestPorts && port <= kLastPort; ++port) {
        if (VLibNatpmpMappingHeld(&natpmpHandle, port, "tcp", nullptr) != 0)
            continue;
        ++tested;
        LUMO_ROUTER_PORT_ADD_STATUS status = LUMO_ROUTER_PORT_ADD_FAILED;
        int result = AddRandomPort(port, port, LUMO_PORTMAP_PROTOCOL_TCP, status);
        if (status == LUMO_ROUTER_PORT_ADD_FAILED) {
            ++failures;
            continue;
        }
        int mapped = status == LUMO_ROUTER_PORT_ADD_CHANGED_PORT ? result : port;
        if (DeleteChangePort(port, mapped, LUMO_PORTMAP_PROTOCOL_TCP) < 0)
            LUMOPFDLog(3, "(%s:%d)Fail to delete tmp port (%d, %d, TCP)", LUMO_POS, port, mapped);
    }
    if (failures == tested) {
        LUMOPFDLog(3, "(%s:%d)VLibNatpmpInit() failed. write port test failed", LUMO_POS);
        return -1;
    }
    return 0;
}

int RouterPortMapProtocolNatpmp::clean() { return 0; }

int RouterPortMapProtocolNatpmp::AddRandomPort(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol,
                                               LUMO_ROUTER_PORT_ADD_STATUS &status)
{
    status = LUMO_ROUTER_PORT_ADD_FAILED;
    if (hoskPort < 1) {
        LUMOPFDLog(3, "(%s:%d)invalid hosk port=%d", LUMO_POS, hoskPort);
        return -1;
    }
    if (routerPort < 0) {
        LUMOPFDLog(3, "(%s:%d)invliad router port=%d", LUMO_POS, routerPort);
        return -1;
    }
    const char *szProtocol = ToProtocolString(protocol);
    if (!Touch(hoskPort, routerPort, protocol))
        return -1;
    int result = VLibNatpmpPortMappingAddRandomPort(&natpmpHandle, hoskPort, routerPort, szProtocol);
    if (result < 0) {
        LUMOPFDLog(3, "(%s:%d)VLibNatpmpPortMappingAddRandomPort(%d, %d, %s) failed", LUMO_POS, hoskPort, routerPort,
                   szProtocol);
        return result;
    }
    // The router chose another port: the journal names the one it holds as well.
    if (result > 0)
        Touch(hoskPort, result, protocol);
    status = result == 0 ? LUMO_ROUTER_PORT_ADD_SAME_PORT : LUMO_ROUTER_PORT_ADD_CHANGED_PORT;
    return result;
}

int RouterPortMapProtocolNatpmp::AddChangePort(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol,
                                               LUMO_ROUTER_PORT_ADD_STATUS &status)
{
    status = LUMO_ROUTER_PORT_ADD_FAILED;
    const char *szProtocol = ToProtocolString(protocol);
    if (!Touch(hoskPort, routerPort, protocol))
        return -1;
    if (VLibNatpmpPortMappingAddChangePort(&natpmpHandle, hoskPort, routerPort, szProtocol) < 0) {
        LUMOPFDLog(3, "(%s:%d)VLibNatpmpPortMappingAddChangePort(%d, %d, %s) failed", LUMO_POS, hoskPort, routerPort,
                   szProtocol);
        return -1;
    }
    return 0;
}

int RouterPortMapProtocolNatpmp::DeleteChangePort(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol)
{
    if (hoskPort < 1) {
        LUMOPFDLog(3, "(%s:%d)invalid hosk port=%d", LUMO_POS, hoskPort);
        return -1;
    }
    if (routerPort < 1) {
        LUMOPFDLog(3, "(%s:%d)invalid routerPort=%d", LUMO_POS, routerPort);
        return -1;
    }
    const char *szProtocol = ToProtocolString(protocol);
    if (!Touch(hoskPort, routerPort, protocol))
        return -1;
    int result = VLibNatpmpPortMappingDeleteChangePort(&natpmpHandle, hoskPort, routerPort, szProtocol);
    if (result < 0)
        LUMOPFDLog(3, "(%s:%d)VLibNatpmpPortMappingDeleteChangePort(%d, %d, %s) failed", LUMO_POS, hoskPort,
                   routerPort, szProtocol);
    return result;
}
