// NAT-PMP mappings this device holds at its gateway, as far as this library made or renewed
// them: NAT-PMP cannot list a gateway's mappings, and a removal goes by internal port, so a
// client must know whether a mapping of that port existed before its request before it may
// take back what a request was granted.
#ifndef LUMOPLATFORM_REAL_NATPMPGRANTS_HPP
#define LUMOPLATFORM_REAL_NATPMPGRANTS_HPP

#include <cstdint>
#include <string>

namespace lumo {
namespace natpmp {

// Whether an unexpired mapping of the internal port is recorded for that gateway.
bool GrantHeld(const std::string &gateway, int protocol, int internalPort);
// The external port of the unexpired mapping recorded for the internal port, or 0; the seconds
// left into *secondsLeft when given.
int HeldExternalPort(const std::string &gateway, int protocol, int internalPort, uint32_t *secondsLeft);
void RecordGrant(const std::string &gateway, int protocol, int internalPort, int externalPort, uint32_t lifetime);
void DropGrant(const std::string &gateway, int protocol, int internalPort);

}  // namespace natpmp
}  // namespace lumo

#endif
