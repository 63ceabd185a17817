/* Firewall service definitions of the device platform.
 *
 * The device's network services are defined in LUMO_FW_SERVICE_FILE, one section per firewall
 * section; the section name is the service identifier:
 *
 *   [orbitlink]
 *   service="orbitlink"      the service the section belongs to (several sections may share one)
 *   enable="1"               the usable mark: "0" keeps the section defined but unused
 *   protocol="3"             mask: 1 TCP, 2 UDP, 3 both
 *   ports="9900, 9910-9911"  port texts, split at commas into the record's list
 *
 * A section without a service, with a mask outside 1..3 or with an empty port item is left out
 * with a warning; of sections of one name the first counts.
 */
#ifndef LUMOPLATFORM_LUMOFW_H
#define LUMOPLATFORM_LUMOFW_H

#include <stdint.h>

#include "lumoplatform/vlibc.h"

#define LUMO_FW_SERVICE_FILE "/etc/firewall/services.conf"

#define LUMO_FW_PROTO_TCP 0x1
#define LUMO_FW_PROTO_UDP 0x2

#ifdef __cplusplus
extern "C" {
#endif

/* One firewall section; owned by its LUMOFW_SERVICES handle, read only. */
typedef struct LUMOFW_SERVICE {
    const char *szSectionName;
    const char *szServiceName;
    int32_t nEnable;          /* usable mark: non-zero for a usable section */
    uint32_t nProtocolMask;   /* LUMO_FW_PROTO_TCP | LUMO_FW_PROTO_UDP */
    VLIBSZLIST *pPortList;    /* port texts, e.g. "80" and "5000-5001" */
} LUMOFW_SERVICE;

typedef struct LUMOFW_SERVICES LUMOFW_SERVICES;

/* Reads every definition into *ppServices: the number of records; 0 or less on failure (also
 * when there is none), with *ppServices null. */
int LUMOFwServiceEnum(LUMOFW_SERVICES **ppServices);
/* Pushes the names of the service's sections, in file order, into *ppList (allocated when
 * null); usable or not. Their number, 0 for an unknown service, negative on failure. */
int LUMOFwSectionNameEnum(const char *szServiceName, VLIBSZLIST **ppList);
/* The record of a section, or null. */
const LUMOFW_SERVICE *LUMOFWServiceFind(const LUMOFW_SERVICES *pServices, const char *szSectionName);
void LUMOFwServiceFree(LUMOFW_SERVICES *pServices);

#ifdef __cplusplus
}
#endif

#endif
