/* Random router ports for mappings whose asked router port is taken. */
#ifndef LUMOPORTMAP_RANDOMPORTGENERATOR_H
#define LUMOPORTMAP_RANDOMPORTGENERATOR_H

#include <set>
#include <stdint.h>
#include <utility>

#include "lumoplatform/lumoupnp.h"
#include "lumoportmap/LumoTypes.h"

/* Hands out router ports from 49152 to 65535 that are not known to be in use on the router.
 * Each construction reseeds the process-wide random generator with the time; the search
 * begins at a random place and moves on past each port handed out. */
class RandomPortGenerator {
public:
    static const int32_t RANDOM_PORT_BEGIN = 49152;
    static const int32_t RANDOM_PORT_RANGE = 16384;

    RandomPortGenerator();

    /* A port of the range not in use for the protocol, or -1 when every one is. The port is
     * not recorded as used. */
    int genPort(LUMO_PORTMAP_PROTOCOL protocol);
    bool isConflict(int port, LUMO_PORTMAP_PROTOCOL protocol) const;
    /* 0; a pair already present is left as it is. */
    int addOccupiedPort(int port, LUMO_PORTMAP_PROTOCOL protocol);
    /* 0, or -1 when the pair was not present. */
    int delOccupiedPort(int port, LUMO_PORTMAP_PROTOCOL protocol);
    /* Records every mapping on the router, of any device, by a walk of its whole table; 0, or
     * -1 for a missing or uninitialised client record. The UPnP protocol object does not call
     * it: a save looks up the ports it asks for instead. */
    int addOccupiedPort(LUMO_UPnP_t *pLumoUpnp);

    /* (port, protocol) pairs known to be in use on the router: the object's own mappings and
     * the ports its adds found held. */
    std::set<std::pair<int, LUMO_PORTMAP_PROTOCOL>> occupiedPorts;
    /* Where the next search in the range begins (kept below RANDOM_PORT_RANGE). */
    int32_t startOffset;
};

#endif
