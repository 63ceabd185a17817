// The words for the error codes and the per-port outcome of a save, for callers to show.
#include "lumoportmap/LumoTypes.h"
#include "lumoportmap/RouterPortMapProtocol.h"

// Returns string literals: the caller must not free them and may keep the pointer.
const char *VLibErrString(LUMO_LIBLUMOPORTMAP_ERR err)
{
    switch (err) {
    // Also the initial value in ConfLockScope, so it means no reason was recorded, unlike the
    // fallback text for unlisted values.
    case LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN: return "no specific error";
    case LUMO_LIBLUMOPORTMAP_ERR_SYSTEM: return "system error (a file, a program or memory; the log says which)";
    // lock_file records this when flock itself fails; a lock file that cannot be opened counts as
    // a system error instead.
    case LUMO_LIBLUMOPORTMAP_ERR_CONFLICT: return "the configuration lock could not be taken";
    // CheckNetwork reports this for a missing gateway interface too, not just for a failed WAN
    // check.
    case LUMO_LIBLUMOPORTMAP_ERR_CANNOT_CONNECT_TO_WAN: return "the device cannot reach the internet";
    case LUMO_LIBLUMOPORTMAP_ERR_DNS_SETTING_NO_RESOLVE_ABILITY: return "names cannot be resolved";
    case LUMO_LIBLUMOPORTMAP_ERR_HOPS_LAN2WAN_OUT_OF_RANGE: return "too many hops from the device to the internet";
    case LUMO_LIBLUMOPORTMAP_ERR_ROUTERDB_SYNTAX_VERSION_ERROR:
        return "the router database entry has an unsupported syntax version";
    case LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_MAX_RULE: return "the router cannot hold that many port mappings";
    case LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_SINGLE_MAX_PORT: return "too many ports for the router's rule table";
    case LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_COMBO_MAX_PORT:
        return "too many ports for the router's rule table (page ranges)";
    case LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_SINGLE_RANGE_MAX_PORT:
        return "too many single ports or port ranges for the router's rule table";
    case LUMO_LIBLUMOPORTMAP_ERR_UPNP_ROUTER_INIT_FAILED: return "the UPnP router could not be reached";
    case LUMO_LIBLUMOPORTMAP_ERR_PORTMAP_PROTOCOL_INIT_FAILED:
        return "the router's port-mapping protocol could not be started";
    case LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT: return "bad argument";
    }
    // Reached only by values without a case above; having no default label lets compilers with
    // enum-switch warnings point out a new code that lacks a text.
    return "unknown error";
}

const char *VLibAddStatusString(LUMO_ROUTER_PORT_ADD_STATUS status)
{
    switch (status) {
    case LUMO_ROUTER_PORT_ADD_NONE: return "none";
    case LUMO_ROUTER_PORT_ADD_SAME_PORT: return "same port";
    case LUMO_ROUTER_PORT_ADD_CHANGED_PORT: return "changed port";
    case LUMO_ROUTER_PORT_ADD_FAILED: return "failed";
    }
    // Keeps the result non-null for an out-of-range status, so it can go straight to a %s format.
    return "unknown status";
}
