// Test mappings on the router (the compatibility test's), on the journal while they stand, and
// the take-back of those that a killed test left.
#ifndef LUMOPORTMAP_TESTMAPPINGS_HPP
#define LUMOPORTMAP_TESTMAPPINGS_HPP

#include "lumoplatform/lumoupnp.h"

#include <functional>

namespace lumo {
namespace testmap {

// Puts a mapping about to be added on the journal: its entry, or 0 when it could not be
// recorded (or the process is stopping), and then the add must not be made.
long Note(const char *szClient, int nExternalPort, int nInternalPort, const char *szProtocol);
// Takes the entry off once the mapping is gone (or was never made).
void Forget(long id);
// Removes the test mappings the journal names for owners no longer alive: only one that still
// forwards to the recorded client and port; one another host (or another port) holds now is
// left alone. An entry the router could not answer for stays for the next session. Never
// touches a mapping the journal does not name. `stop` (a rule daemon's) is asked before each
// entry; the entries left stay for the next session.
void TakeBackStale(LUMO_UPnP_t *pUpnp, const std::function<bool()> &stop = nullptr);

}  // namespace testmap
}  // namespace lumo

#endif
