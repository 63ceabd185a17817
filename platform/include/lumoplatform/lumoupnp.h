/* UPnP Internet Gateway Device client of the device platform.
 *
 * The caller owns and zero-fills LUMO_UPnP_t and passes it to every call. Callers read only
 * blInit (non-zero once LUMOUpnpInit2 succeeded) and model. Protocol arguments are "tcp" or
 * "udp" (any case). "client" is the local address text that owns a mapping.
 *
 * Two implementations exist behind these functions: the real one (libminiupnpc) in the
 * library, and an in-process simulated router for unit tests (see SimRouter.hpp).
 */
#ifndef LUMOPLATFORM_LUMOUPNP_H
#define LUMOPLATFORM_LUMOUPNP_H

#ifdef __cplusplus
extern "C" {
#endif

#define LUMO_UPNP_LOCAL_PORT 55002
#define LUMO_UPNP_ERR_CONFLICT 2001  /* external port held by another mapping */
/* Local UDP ports of the SSDP search; the discovery firewall rules open this range. */
#define LUMO_UPNP_SEARCH_PORT_LOW 55900
#define LUMO_UPNP_SEARCH_PORT_HIGH 55910
/* Description of the mappings this library makes. */
#define LUMO_UPNP_MAPPING_DESCRIPTION "lumoportmap"

typedef struct UPnP_model {
    char szBrand[512];
    char szModel[512];
    char szVersion[512];
} UPnP_model;

typedef struct LUMO_UPnP_t {
    int blInit;                 /* non-zero once LUMOUpnpInit2 succeeded */
    UPnP_model model;           /* manufacturer, modelName, modelNumber of the device description */
    char szLanAddr[64];         /* our address toward the router */
    char szDescURL[1024];       /* the IGD description URL in use */
    int nLastErr;               /* last UPnP error code, for logs */
    void *pPriv;                /* client state owned by the implementation */
} LUMO_UPnP_t;

/* Mapping entry of LUMOUpnpPortMappingGet. */
typedef struct LUMO_UPNP_PORTMAP_ENTRY {
    int nExternalPort;
    char szProtocol[8];         /* "TCP" or "UDP" as the router reports it */
    int nInternalPort;
    char szInternalClient[64];
    char szDescription[256];
    int nLeaseDuration;
} LUMO_UPNP_PORTMAP_ENTRY;

/* 0 or more: gateway device found, record usable; negative on failure. With the setting
 * upnp_igd_url set, that description URL is used and no discovery is made. Otherwise the
 * search leaves from szIfName's address, from a port of the search range. nLocalPort is
 * the client's callback port (55002); this client subscribes to no events and opens none. */
int LUMOUpnpInit2(int nLocalPort, const char *szIfName, LUMO_UPnP_t *pUpnp);
int LUMOUpnpCleanup(LUMO_UPnP_t *pUpnp);
int LUMOUpnpDefaultGatewayInterfaceAddressGet(char *szOut, int nSize);
/* 0 success; LUMO_UPNP_ERR_CONFLICT when another client's mapping holds the external port (it is
 * never taken over); negative failure. A mapping of the same client is replaced. */
int LUMOUpnpPortMappingAdd(const char *szClient, int nExternalPort, int nInternalPort, const char *szProtocol,
                           LUMO_UPnP_t *pUpnp);
/* 2 present (for this client; a null client: for anyone), 0 absent, 1 any other outcome (a
 * mapping of another client included). */
int LUMOUpnpIsPortMapFound(const char *szClient, int nExternalPort, const char *szProtocol, LUMO_UPnP_t *pUpnp);
/* 0 success, negative failure (also: no such mapping, or it belongs to another client). A null
 * client asks the router to remove the mapping whoever owns it. */
int LUMOUpnpPortMappingDelete(const char *szClient, int nExternalPort, const char *szProtocol, LUMO_UPnP_t *pUpnp);
/* 0 while an entry exists at that index; non-zero ends the walk: 1 past the end, negative
 * when the router does not answer. */
int LUMOUpnpPortMappingGet(int nIndex, LUMO_UPnP_t *pUpnp, LUMO_UPNP_PORTMAP_ENTRY *pEntry);
/* 1 when a mapping of this device is present, 0 when none, negative on failure. */
int LUMOUpnpIsAnyPortOnRouter(LUMO_UPnP_t *pUpnp);
/* Count of mappings that other devices hold (a port mapped for TCP and UDP counts twice), the
 * array filled with their external ports up to nCapacity; negative on failure. */
int LUMOUpnpGetOtherDeviceUsedPorts(LUMO_UPnP_t *pUpnp, int *rgPorts, int nCapacity);
int LUMOUpnpGatewayExternalIPGet(char *szOut, int nSize, LUMO_UPnP_t *pUpnp);
int LUMOUpnpErrGet(LUMO_UPnP_t *pUpnp);

#ifdef __cplusplus
}
#endif

#endif
