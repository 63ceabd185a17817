/* Opening, moving and closing router ports through UPnP IGD or NAT-PMP. */
#ifndef LUMOPORTMAP_ROUTERPORTMAPPROTOCOL_H
#define LUMOPORTMAP_ROUTERPORTMAPPROTOCOL_H

#include "lumoplatform/lumonatpmp.h"
#include "lumoplatform/lumoupnp.h"
#include "lumoportmap/LumoTypes.h"
#include "lumoportmap/RandomPortGenerator.h"

#include <vector>

/* Outcome of one add. */
typedef enum LUMO_ROUTER_PORT_ADD_STATUS {
    LUMO_ROUTER_PORT_ADD_NONE = 0,          /* nothing added (a rule already on the router) */
    LUMO_ROUTER_PORT_ADD_SAME_PORT = 1,     /* mapped with the router port asked for */
    LUMO_ROUTER_PORT_ADD_CHANGED_PORT = 2,  /* mapped with another router port, which the add returns */
    LUMO_ROUTER_PORT_ADD_FAILED = 3         /* not mapped */
} LUMO_ROUTER_PORT_ADD_STATUS;

/** \addtogroup device_api
 * @{ */
/* The status in a few words: "none", "same port", "changed port", "failed"; any other value
 * gives "unknown status". The text is static: never freed, never changed. */
const char *VLibAddStatusString(LUMO_ROUTER_PORT_ADD_STATUS status);
/** @} */

/* A mapping an add may have made on the router although the add was not confirmed, and that
 * could not be taken back. */
typedef struct LUMO_LEFT_MAPPING {
    int hoskPort;
    int routerPort;
    LUMO_PORTMAP_PROTOCOL protocol;
} LUMO_LEFT_MAPPING;

/* A mapping joins a port of this device (the hosk port) to a router port for one protocol.
 * Use: construct, init() (give up when it fails), adds and deletes, clean(), destroy.
 * Results: negative failure, 0 or more success. */
class RouterPortMapProtocol {
public:
    virtual ~RouterPortMapProtocol();
    virtual int init() = 0;
    virtual int clean() = 0;
    /* Maps the asked router port or another one: 0 asked port mapped, > 0 the other router
     * port mapped, negative failure; status tells which. */
    virtual int AddRandomPort(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol,
                              LUMO_ROUTER_PORT_ADD_STATUS &status) = 0;
    /* Maps exactly the asked router port: 0 or -1. The status is set to
     * LUMO_ROUTER_PORT_ADD_FAILED and left so; only the result tells success. A failed add
     * leaves nothing of this device's on the port, or names it in leftMappings. */
    virtual int AddChangePort(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol,
                              LUMO_ROUTER_PORT_ADD_STATUS &status) = 0;
    /* Removes this device's mapping: 0 or -1. */
    virtual int DeleteChangePort(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol) = 0;
    virtual bool IsUpnp();
    /* Router ports other devices hold, written to ports (at most capacity): their count. */
    virtual int GetOtherDeviceUsePortNumber(int *ports, int capacity);
    /* Removes the mapping whoever owns it: 0 or -1. */
    virtual int ForceDeleteChangePort(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol);
    virtual bool IsAnyPortOnRouter();

    /* Unconfirmed adds that may still be mapped and could not be taken back, oldest first: the
     * save records them for removal. */
    std::vector<LUMO_LEFT_MAPPING> leftMappings;
};

/* Over the UPnP IGD client. Mappings belong to szIfIP, the address of the interface that
 * faces the default gateway unless the constructor is given one. */
class RouterPortMapProtocolUpnp : public RouterPortMapProtocol {
public:
    explicit RouterPortMapProtocolUpnp(const char *szIfIP);
    ~RouterPortMapProtocolUpnp() override;
    RouterPortMapProtocolUpnp(const RouterPortMapProtocolUpnp &) = delete;
    RouterPortMapProtocolUpnp &operator=(const RouterPortMapProtocolUpnp &) = delete;

    int init() override;
    int clean() override;
    int AddRandomPort(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol,
                      LUMO_ROUTER_PORT_ADD_STATUS &status) override;
    int AddChangePort(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol,
                      LUMO_ROUTER_PORT_ADD_STATUS &status) override;
    int DeleteChangePort(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol) override;
    bool IsUpnp() override;
    int GetOtherDeviceUsePortNumber(int *ports, int capacity) override;
    int ForceDeleteChangePort(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol) override;
    bool IsAnyPortOnRouter() override;

    /* Reads the router's whole mapping table into the client when that takes at most
     * nMaxRequests requests (a save that would otherwise look up more ports than that asks
     * for it); true when read whole. Without it, the ports a save asks for are looked up. */
    bool ReadTableWithin(int nMaxRequests);
    /* True when this device's mapping of the router port forwards to the hosk port; answered
     * from what the client knows of the port, else looked up. */
    bool HoldsMapping(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol);

    char szIfIP[16];
    LUMO_UPnP_t upnp;
    RandomPortGenerator portGenerator;

private:
    /* AddChangePort, with the client's answer to the add in added. */
    int AddConfirmed(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol, int &added);
    void TakeBack(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol);
    int StartClient(const char *szIfName);
    bool PortFree(int routerPort, LUMO_PORTMAP_PROTOCOL protocol);
    int CheckedAdd(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol, bool &blHeld);
    int AddAtRandomPort(int hoskPort, LUMO_PORTMAP_PROTOCOL protocol, int nAttempt);
};

/* Over the NAT-PMP client; the router itself picks another port when the asked one is taken. */
class RouterPortMapProtocolNatpmp : public RouterPortMapProtocol {
public:
    ~RouterPortMapProtocolNatpmp() override;

    int init() override;
    int clean() override;
    int AddRandomPort(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol,
                      LUMO_ROUTER_PORT_ADD_STATUS &status) override;
    int AddChangePort(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol,
                      LUMO_ROUTER_PORT_ADD_STATUS &status) override;
    int DeleteChangePort(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol) override;

    LUMO_NATPMP_HANDLE natpmpHandle{};
};

#endif
