// Random router ports in 49152..65535 that the router does not already use.
#include "lumoportmap/RandomPortGenerator.h"

#include "lumoplatform/lumolog.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

const int32_t RandomPortGenerator::RANDOM_PORT_BEGIN;
const int32_t RandomPortGenerator::RANDOM_PORT_RANGE;

namespace {
// Some routers ignore the index and answer every request with an entry; no table holds
// more than every port of both protocols.
const int kMaxTableEntries = 2 * 65536;
}  // namespace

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
    LUMO_UPNP_PORTMAP_ENTRY entry;
    for (int index = 0; index < kMaxTableEntries; ++index) {
        memset(&entry, 0, sizeof(entry));
        if (LUMOUpnpPortMappingGet(index, pLumoUpnp, &entry) != 0)
            break;
        // Exactly "TCP" is TCP; routers that report anything else are taken as UDP.
        LUMO_PORTMAP_PROTOCOL protocol =
            strcmp(entry.szProtocol, "TCP") == 0 ? LUMO_PORTMAP_PROTOCOL_TCP : LUMO_PORTMAP_PROTOCOL_UDP;
        addOccupiedPort(entry.nExternalPort, protocol);
    }
    return 0;
}
