// Random router ports in 49152..65535 that the router does not already use.
#include "lumoportmap/RandomPortGenerator.h"

#include "lumoplatform/lumolog.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

const int32_t RandomPortGenerator::RANDOM_PORT_BEGIN;
const int32_t RandomPortGenerator::RANDOM_PORT_RANGE;

RandomPortGenerator::RandomPortGenerator()
{
    srand(static_cast<unsigned>(time(nullptr)));
    startOffset = rand() % RANDOM_PORT_RANGE;
}

int RandomPortGenerator::genPort(LUMO_PORTMAP_PROTOCOL protocol)
{
    for (int32_t i = 0; i < RANDOM_PORT_RANGE; ++i) {
        int candidate = RANDOM_PORT_BEGIN + (startOffset + i) % RANDOM_PORT_RANGE;
        if (!isConflict(candidate, protocol)) {
            // Reduced modulo the range: the same next candidate, and no overflow over a long life.
            startOffset = (startOffset + i + 1) % RANDOM_PORT_RANGE;
            return candidate;
        }
    }
    return -1;
}

bool RandomPortGenerator::isConflict(int port, LUMO_PORTMAP_PROTOCOL protocol) const
{
    return occupiedPorts.count(std::make_pair(port, protocol)) != 0;
}

int RandomPortGenerator::addOccupiedPort(int port, LUMO_PORTMAP_PROTOCOL protocol)
{
    occupiedPorts.insert(std::make_pair(port, protocol));
    return 0;
}

int RandomPortGenerator::delOccupiedPort(int port, LUMO_PORTMAP_PROTOCOL protocol)
{
    return occupiedPorts.erase(std::make_pair(port, protocol)) == 0 ? -1 : 0;
}

int RandomPortGenerator::addOccupiedPort(LUMO_UPnP_t *pLumoUpnp)
{
    if (pLumoUpnp == nullptr) {
        LUMOPFDLog(3, "(%s:%d)pLumoUpnp is empty", LUMO_POS);
        return -1;
    }
    if (pLumoUpnp->blInit == 0) {
        LUMOPFDLog(3, "(%s:%d)pLumoUpnp has not initialized", LUMO_POS);
        return -1;
    }
    // Some routers ignore the index and answer every request with an entry: the walk ends at
    // the first entry seen before, and at the client's own limit.
    std::set<std::pair<int, std::string>> seen;
    LUMO_UPNP_PORTMAP_ENTRY entry;
    for (int index = 0; index < LUMO_UPNP_MAX_TABLE_ENTRIES; ++index) {
        memset(&entry, 0, sizeof(entry));
        int r = LUMOUpnpPortMappingGet(index, pLumoUpnp, &entry);
        if (r < 0) {
            // The router stopped answering: the ports past this point are unknown.
            LUMOPFDLog(3, "(%s:%d)reading the router's mapping table failed at index %d: %d", LUMO_POS, index, r);
            return -1;
        }
        if (r != 0 || !seen.emplace(entry.nExternalPort, entry.szProtocol).second)
            break;
        // Exactly "TCP" is TCP; routers that report anything else are taken as UDP.
        LUMO_PORTMAP_PROTOCOL protocol =
            strcmp(entry.szProtocol, "TCP") == 0 ? LUMO_PORTMAP_PROTOCOL_TCP : LUMO_PORTMAP_PROTOCOL_UDP;
        addOccupiedPort(entry.nExternalPort, protocol);
    }
    return 0;
}
