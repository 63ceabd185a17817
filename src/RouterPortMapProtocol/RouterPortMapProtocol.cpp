// Defaults of the port-mapping protocol for what only UPnP offers.
#include "lumoportmap/RouterPortMapProtocol.h"

// Gives a protocol without the UPnP extras neutral answers: no other device's ports are counted or
// written to the array, and a forced delete reports success without removing anything.
RouterPortMapProtocol::~RouterPortMapProtocol() = default;

bool RouterPortMapProtocol::IsUpnp() { return false; }

int RouterPortMapProtocol::GetOtherDeviceUsePortNumber(int *ports, int capacity)
{
    (void)ports;
    (void)capacity;
    return 0;
}

int RouterPortMapProtocol::ForceDeleteChangePort(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol)
{
    (void)hoskPort;
    (void)routerPort;
    (void)protocol;
    return 0;
}

bool RouterPortMapProtocol::IsAnyPortOnRouter() { return false; }
