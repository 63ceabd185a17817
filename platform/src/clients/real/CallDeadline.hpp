// The deadline of one call to the router, shared by the UPnP and NAT-PMP clients.
#ifndef LUMOPLATFORM_REAL_CALLDEADLINE_HPP
#define LUMOPLATFORM_REAL_CALLDEADLINE_HPP

namespace lumo {

// The setting router_call_deadline_ms (100 to 60000; 3000 when unset or unusable, logged).
int RouterCallDeadlineMs();

}  // namespace lumo

#endif
