/* Firewall openings for the router's answers to discovery: UPnP device search (SSDP) and the
 * UPnP client's callbacks, and multicast DNS for finding NAT-PMP routers. Opening also loads
 * the kernel modules the firewall's rule matching needs (for the client "lumorouterclient");
 * closing removes the rules and releases the modules. Pair every successful opening with
 * its closing.
 *
 * Openings and module holds go on the journal (lumoplatform/Journal.hpp) before they are made,
 * so what a killed process left is taken back by the next opening of any process. A rule
 * already in place is not inserted again; a closing removes every copy of its rules unless an
 * opening of another live owner (or an outer one of this process) still holds them. The rules
 * that match on a source port accept only the default gateway. */
#ifndef LUMOPORTMAP_SSDPESCAPE_H
#define LUMOPORTMAP_SSDPESCAPE_H

#include "lumoplatform/vlibc.h"

const int PORT_UPNP_MSEARCH_LOW = 55900;
const int PORT_UPNP_MSEARCH_HIGH = 55910;
const int MINI_SERVER_PORT_DETECT = 55002;
const int PORT_MDNS = 5353;

#define LUMO_IPTABLES_MODULES_LIST "/usr/lumo/etc.defaults/iptables_modules_list"
#define LUMO_FW_MODULE_CLIENT "lumorouterclient"

bool InsertFwSSDPRule();
bool DeleteSSDPFwRule();
bool InsertAVAHIFwRule();
bool DeleteAVAHIFwRule();

/* Appends the module names of "KERNEL_MODULES_CORE" and then "KERNEL_MODULES_COMMON" to the
 * list; 0 or -1. */
int GetIptableModulesName(VLIBSZLIST *pslModNames);
bool LoadFwModule();
/* Releases the modules in the reverse order of loading. */
bool UnloadFwModule();
/* szOp "-I" opens the four UPnP discovery rules (all or none: when one fails, those inserted
 * before it are deleted again); "-D" closes this process's newest such opening, every rule
 * tried (a rule that cannot be deleted stays on the journal). Without a default gateway
 * nothing is opened. */
bool InsertOrDeleteSSDPFwRule(const char *szOp);
bool InsertOrDeleteAVAHIFwRule(const char *szOp);

#ifdef __cplusplus
/* The UPnP discovery opening for one scope: inserted on construction, closed on destruction
 * when the insertion succeeded. */
class SsdpFwOpening {
public:
    SsdpFwOpening() : inserted_(InsertFwSSDPRule()) {}
    ~SsdpFwOpening()
    {
        if (inserted_)
            DeleteSSDPFwRule();
    }
    SsdpFwOpening(const SsdpFwOpening &) = delete;
    SsdpFwOpening &operator=(const SsdpFwOpening &) = delete;

private:
    bool inserted_;
};
#endif

#endif
