// A zero-filled UPnP client record (lumoupnp.h, lumoupnp6.h) that is released on every way out.
#ifndef LUMOPLATFORM_UPNPRECORD_HPP
#define LUMOPLATFORM_UPNPRECORD_HPP

#include "lumoplatform/lumoupnp.h"

#include <cstring>

namespace lumo {

class UpnpRecord {
public:
    UpnpRecord() { memset(&upnp_, 0, sizeof(upnp_)); }
    ~UpnpRecord() { LUMOUpnpCleanup(&upnp_); }
    UpnpRecord(const UpnpRecord &) = delete;
    UpnpRecord &operator=(const UpnpRecord &) = delete;
    LUMO_UPnP_t *get() { return &upnp_; }

private:
    LUMO_UPnP_t upnp_;
};

}  // namespace lumo

#endif
