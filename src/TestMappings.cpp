// Journalled test mappings: the entry goes in before the add and out after the delete, so the
// next session with the router removes what a killed test left.
#include "lumoportmap/TestMappings.hpp"

#include "lumoplatform/Journal.hpp"
#include "lumoplatform/lumolog.h"

#include <cstdlib>
#include <string>

namespace lumo {
namespace testmap {

namespace {

// What the router says of a recorded mapping.
enum class Held { ByRecord, Otherwise, Absent, Unknown };

// Looks for the mapping in two steps: first with the recorded client and both ports, then by
// external port and protocol alone. A port now mapped differently thus comes back as Otherwise,
// and TakeBackStale leaves that mapping on the router.
Held Lookup(const journal::Entry &e, LUMO_UPnP_t *pUpnp)
{
    const char *client = e.args[0].c_str();
    int external = atoi(e.args[1].c_str());
    int internal = atoi(e.args[2].c_str());
    const char *protocol = e.args[3].c_str();
    if (LUMOUpnpIsPortMapFoundTo(client, external, internal, protocol, pUpnp) == 2)
        return Held::ByRecord;
    // Answers other than 0 and 2 become Unknown, which keeps the journal entry.
    switch (LUMOUpnpIsPortMapFound(nullptr, external, protocol, pUpnp)) {
    case 0: return Held::Absent;
    case 2: return Held::Otherwise;
    default: return Held::Unknown;
    }
}

}  // namespace

long Note(const char *szClient, int nExternalPort, int nInternalPort, const char *szProtocol)
{
    // Lookup and TakeBackStale read these arguments back by position, args[0] to args[3], so the
    // order must change in all three places together.
    return journal::Note(journal::kKindUpnpMapping, {szClient, std::to_string(nExternalPort),
                                                      std::to_string(nInternalPort), szProtocol});
}

void Forget(long id)
{
    // A zero or negative id is ignored.
    if (id > 0)
        journal::Forget(id);
}

void TakeBackStale(LUMO_UPnP_t *pUpnp, const std::function<bool()> &stop)
{
    for (const journal::Entry &e : journal::DeadOfKind(journal::kKindUpnpMapping)) {
        if (stop && stop())
            return;
        // The indexing below needs exactly four arguments; an entry without them can never be
        // matched, so it is dropped.
        if (e.args.size() != 4) {
            journal::Forget(e.id);
            continue;
        }
        Held held = Lookup(e, pUpnp);
        // The entry stays in the journal, so a later call can try again.
        if (held == Held::Unknown)
            continue;
        if (held == Held::ByRecord &&
            LUMOUpnpPortMappingDelete(e.args[0].c_str(), atoi(e.args[1].c_str()), e.args[3].c_str(), pUpnp) != 0) {
            LUMOPFDLog(3, "(%s:%d)test mapping %s/%s left by pid %d not removed", LUMO_POS, e.args[1].c_str(),
                       e.args[3].c_str(), static_cast<int>(e.owner.pid));
            continue;
        }
        if (held == Held::ByRecord)
            LUMOPFDLog(5, "(%s:%d)test mapping %s/%s left by pid %d removed", LUMO_POS, e.args[1].c_str(),
                       e.args[3].c_str(), static_cast<int>(e.owner.pid));
        // Reached when the mapping was deleted, is absent or belongs to something else.
        journal::Forget(e.id);
    }
}

}  // namespace testmap
}  // namespace lumo
