/* Service descriptors (the ports of the device's services, from the firewall service
 * definitions) and the router-port table of existing forwardings. */
#ifndef LUMOPORTMAP_SERVICEDESC_H
#define LUMOPORTMAP_SERVICEDESC_H

#include <bitset>
#include <list>
#include <map>
#include <stdint.h>
#include <string>
#include <utility>

#include "lumoportmap/LumoTypes.h"

/* One (port, protocol) claim bit per port number. */
typedef std::bitset<65536> LUMO_PORT_BITSET;

/* The ports of one firewall section (per-section mode) or one service (per-service mode). */
struct LumoRouterServiceDesc {
    std::string name;
    std::list<int32_t> listTCP;
    std::list<int32_t> listUDP;
};

/* Forwarding status of one firewall section: per port, the router port forwarding to it or -1. */
struct LumoRouterServiceIdPfStatus {
    std::string serviceId;
    std::list<LUMO_ROUTER_PORT_PAIR> listTCP;
    std::list<LUMO_ROUTER_PORT_PAIR> listUDP;
};

/* Forwarding status of one requested service. */
struct LumoRouterServicePfStatus {
    std::string service;
    std::list<LumoRouterServiceIdPfStatus> listServiceIdPfStatus;
};

typedef struct LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE_FIELD {
    int32_t routerPort;
    char szServiceName[LUMO_TEXT_SIZE];
} LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE_FIELD;

/* Router-port table: (device port, protocol), ordered by port then protocol, to the forwarding. */
typedef std::pair<int32_t, LUMO_PORTMAP_PROTOCOL> LUMO_ROUTER_HOSK_PORT_KEY;
typedef std::map<LUMO_ROUTER_HOSK_PORT_KEY, LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE_FIELD> LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE;

/* Descriptors of the named services appended to out (null: only claim ports). With claim sets,
 * a (port, protocol) pair is given to the first section that lists it (per-section mode only).
 * -1 on failure; else 1 when out is given and empty afterwards, 0 otherwise. */
int GetServiceDesc(std::list<LumoRouterServiceDesc> *out, LUMO_PORT_BITSET *bitsetTCP, LUMO_PORT_BITSET *bitsetUDP,
                   const char **services, int nServices, bool bySection);
/* Adds the forwardings of the enabled, not deleted operation rules; a later rule wins. 0 or -1. */
int InitHashTable(LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &out, const LUMO_ROUTER_OP_RULE *rgOpRules, int nOpRules);
/* The router port forwarding to (hoskPort, protocol), or -1. A non-null serviceName must equal
 * the forwarding rule's service name. */
int GetRouterPort(int hoskPort, LUMO_PORTMAP_PROTOCOL protocol, const LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &t,
                  const char *serviceName);

#endif
