// The router mappings a save changes, on the journal from just before each change until the
// rule file names the outcome, and the take-back of what a stopped or killed save left: the
// router is put back as the rule file says, for the mappings such a save touched and no other.
#ifndef LUMOPORTMAP_SAVEMAPPINGS_HPP
#define LUMOPORTMAP_SAVEMAPPINGS_HPP

#include "lumoplatform/lumonatpmp.h"
#include "lumoplatform/lumoupnp.h"
#include "lumoportmap/LumoTypes.h"

#include <functional>
#include <vector>

class RouterPortMapProtocol;

namespace lumo {
namespace savemap {

// The journal kind; args: "upnp" or "natpmp", client address ("" for NAT-PMP), router port,
// device port, "tcp" or "udp".
extern const char kKind[];

enum class Via { Upnp, Natpmp };

struct Pair {
    int routerPort;
    int devicePort;
    LUMO_PORTMAP_PROTOCOL protocol;
};

// One save of this process at a time: while a scope stands, Touch records the mappings the
// save is about to add or remove. Commit once the rule file is written; a scope that ends
// without it hands its entries to the next take-back (the save ended without saying what the
// router holds).
class SaveScope {
public:
    SaveScope();
    ~SaveScope();
    SaveScope(const SaveScope &) = delete;
    SaveScope &operator=(const SaveScope &) = delete;
    void Commit();
};

// Before one add or removal: true when it is on the journal, or when no save runs in this
// process; false when it could not be recorded or the process is stopping: then the change must
// not be made.
bool Touch(Via via, const char *szClient, const Pair &pair);
// The same for changes known in advance, in one journal write; the caller says what it gave up.
bool TouchAll(Via via, const char *szClient, const std::vector<Pair> &pairs);

// Settles the entries of saves no longer running against the rule file: a mapping the file
// does not name is removed when it still forwards to the recorded client and device port; one
// the file names that the router lost is added again; one another host holds now is left
// alone. An entry the router cannot answer for stays for the next session. Call with the
// configuration lock held. `stop` (a rule daemon's) is asked before each entry: the entries left
// stay for the next session.
void TakeBackStale(LUMO_UPnP_t *pUpnp, const std::function<bool()> &stop = nullptr);
// NAT-PMP: a mapping the rule file does not name (by device port) is removed; one it names is
// left to natpmpd, which renews it.
void TakeBackStaleNatpmp(LUMO_NATPMP_HANDLE *pHandle, const std::function<bool()> &stop = nullptr);
// Either of the above, for the save's protocol object after its init().
void TakeBackStaleOf(RouterPortMapProtocol &protocol);
// True when the journal holds entries of that kind of saves no longer running.
bool AnyStale(Via via);

// The stop path of a command: what its stopped save left is settled at once, with a session of
// its own (the gateway known from the last discovery, no search) under the configuration lock,
// which it waits a few seconds for. What it cannot settle waits for the next session.
void TakeBackAfterStop();

}  // namespace savemap
}  // namespace lumo

#endif
