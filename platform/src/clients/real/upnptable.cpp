// Questions about the router's whole mapping table.
#include "UpnpSession.hpp"

#include "lumoplatform/lumolog.h"

#include <algorithm>

using lumo::upnp::MappingEntry;

extern "C" int LUMOUpnpIsAnyPortOnRouter(LUMO_UPnP_t *pUpnp)
{
    bool found = false;
    std::string self = pUpnp ? pUpnp->szLanAddr : "";
    if (lumo::upnp::WalkMappings(pUpnp, [&](const MappingEntry &e) { found = found || e.internalClient == self; }) != 0)
        return -1;
    return found ? 1 : 0;
}

// Every mapping of another device uses one of the router's slots, so TCP and UDP of one
// port count twice. With an array, the count of ports written (never above its capacity);
// without one (null, capacity 0), the total.
extern "C" int LUMOUpnpGetOtherDeviceUsedPorts(LUMO_UPnP_t *pUpnp, int *rgPorts, int nCapacity)
{
    if (nCapacity < 0 || (rgPorts == nullptr && nCapacity > 0)) {
        LUMORouterDebugLog(3, "(%s:%d)bad port array (capacity %d)", LUMO_POS, nCapacity);
        return -1;
    }
    int count = 0;
    std::string self = pUpnp ? pUpnp->szLanAddr : "";
    int r = lumo::upnp::WalkMappings(pUpnp, [&](const MappingEntry &e) {
        if (e.internalClient == self)
            return;
        if (count < nCapacity)
            rgPorts[count] = e.externalPort;
        ++count;
    });
    if (r != 0)
        return -1;
    return rgPorts == nullptr ? count : std::min(count, nCapacity);
}
