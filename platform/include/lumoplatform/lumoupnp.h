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
/* A walk of the mapping table reads at most this many entries: no home router holds more. */
#define LUMO_UPNP_MAX_TABLE_ENTRIES 1024

/* Codes of LUMOUpnpErrGet beside the router's own UPnP error codes (positive). Every call to
 * the router has one deadline (the setting router_call_deadline_ms) and reads a bounded answer.
 * A transport failure (timeout, too large, no connection) ends the session: later calls fail at
 * once with LUMO_UPNP_ERR_SESSION_DOWN, without asking the router, until the next init. */
#define LUMO_UPNP_ERR_TIMEOUT (-1001)      /* no whole answer before the call's deadline */
#define LUMO_UPNP_ERR_TOO_LARGE (-1002)    /* the answer was larger than the client reads */
#define LUMO_UPNP_ERR_TRANSPORT (-1003)    /* no connection, or it broke off */
#define LUMO_UPNP_ERR_BAD_ANSWER (-1004)   /* neither the action's response nor a UPnP error */
#define LUMO_UPNP_ERR_SESSION_DOWN (-1005) /* not sent: the session ended after a transport failure */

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

/* 0 or more: gateway device found, record usable; negative on failure (LUMOUpnpErrGet tells
 * why). With the setting upnp_igd_url set, that description URL is used and no discovery is
 * made. Otherwise the description URL that discovery found last time for this gateway and
 * interface is tried first; a search leaves from szIfName's address, from a port of the
 * search range, and ends as soon as the default gateway answered (at most 2 s). nLocalPort
 * is the client's callback port (55002); this client subscribes to no events and opens none. */
int LUMOUpnpInit2(int nLocalPort, const char *szIfName, LUMO_UPnP_t *pUpnp);
/* LUMOUpnpInit2 in two steps, for a caller that opens the firewall for a search only when one
 * is made. LUMOUpnpInitKnown sends no search: 0 set up from the setting's URL or the remembered
 * one, 1 when no URL is known or the remembered one no longer serves a gateway (nothing set
 * up, nothing logged as an error), negative on failure (the setting's URL did not serve).
 * LUMOUpnpInitSearch skips the remembered URL and searches (the setting's URL still wins). */
int LUMOUpnpInitKnown(int nLocalPort, const char *szIfName, LUMO_UPnP_t *pUpnp);
int LUMOUpnpInitSearch(int nLocalPort, const char *szIfName, LUMO_UPnP_t *pUpnp);
int LUMOUpnpCleanup(LUMO_UPnP_t *pUpnp);
int LUMOUpnpDefaultGatewayInterfaceAddressGet(char *szOut, int nSize);
/* 0 success; LUMO_UPNP_ERR_CONFLICT when another client's mapping holds the external port (it is
 * never taken over, also on routers that would hand it over without a 718); negative failure.
 * A mapping of the same client is replaced (removed first when it forwards to another internal
 * port). The port is looked up first unless the session knows it: a mapping this session made
 * or saw, or a table it read whole. The session never walks the table by itself. */
int LUMOUpnpPortMappingAdd(const char *szClient, int nExternalPort, int nInternalPort, const char *szProtocol,
                           LUMO_UPnP_t *pUpnp);
/* 2 present (for this client; a null client: for anyone), 0 absent, 1 any other outcome (a
 * mapping of another client included). */
int LUMOUpnpIsPortMapFound(const char *szClient, int nExternalPort, const char *szProtocol, LUMO_UPnP_t *pUpnp);
/* The same, and 2 only when the mapping forwards to nInternalPort (else 1). */
int LUMOUpnpIsPortMapFoundTo(const char *szClient, int nExternalPort, int nInternalPort, const char *szProtocol,
                             LUMO_UPnP_t *pUpnp);
/* As LUMOUpnpIsPortMapFoundTo, answered without a request when the session knows the port (a
 * mapping it made, looked up or read, or a table read whole); otherwise the port is looked up. */
int LUMOUpnpIsPortMapKnownTo(const char *szClient, int nExternalPort, int nInternalPort, const char *szProtocol,
                             LUMO_UPnP_t *pUpnp);
/* Reads the mapping table from index 0 when that takes at most nMaxRequests requests: 1 read
 * whole (later adds, deletes and look-ups of the session are answered from it), 0 not whole
 * within the bound (the entries read are known), negative when the router would not list it.
 * For a caller that knows how many look-ups the read would spare. */
int LUMOUpnpTableReadWithin(LUMO_UPnP_t *pUpnp, int nMaxRequests);
/* 0 success, negative failure (also: no such mapping, or it belongs to another client). A null
 * client asks the router to remove the mapping whoever owns it. Ownership is looked up first
 * unless this session made the mapping or saw it as the client's. */
int LUMOUpnpPortMappingDelete(const char *szClient, int nExternalPort, const char *szProtocol, LUMO_UPnP_t *pUpnp);
/* 0 while an entry exists at that index; non-zero ends the walk: 1 when the router answered
 * with an error code (past the end) or repeated an entry of this walk, negative when it did
 * not answer (a transport failure fails the walk). A walk from index 0 to its end is kept by
 * the session for the questions about the whole table below. */
int LUMOUpnpPortMappingGet(int nIndex, LUMO_UPnP_t *pUpnp, LUMO_UPNP_PORTMAP_ENTRY *pEntry);
/* The mapping of one external port, asked of the router (GetSpecificPortMappingEntry), for
 * routers that will not list their table: 0 found (pEntry filled), 1 no such mapping, negative
 * failure. */
int LUMOUpnpPortMappingLookUp(int nExternalPort, const char *szProtocol, LUMO_UPnP_t *pUpnp,
                              LUMO_UPNP_PORTMAP_ENTRY *pEntry);
/* 1 when a mapping of this device is present, 0 when none, negative on failure. */
int LUMOUpnpIsAnyPortOnRouter(LUMO_UPnP_t *pUpnp);
/* External ports of the mappings that other devices hold (a port mapped for TCP and UDP counts
 * twice), written to rgPorts: the number written, never above nCapacity. With rgPorts null and
 * nCapacity 0: their total. Negative on failure. Served from the table the session read whole
 * (walked once when it has none). */
int LUMOUpnpGetOtherDeviceUsedPorts(LUMO_UPnP_t *pUpnp, int *rgPorts, int nCapacity);
int LUMOUpnpGatewayExternalIPGet(char *szOut, int nSize, LUMO_UPnP_t *pUpnp);
int LUMOUpnpErrGet(LUMO_UPnP_t *pUpnp);
/* 1 while the record is initialised and its session has not ended after a transport failure. */
int LUMOUpnpSessionUsable(LUMO_UPnP_t *pUpnp);
/* Requests sent to the gateway since init (description reads included); negative when not
 * initialised. For logs and measurements. */
int LUMOUpnpRequestCount(LUMO_UPnP_t *pUpnp);

#ifdef __cplusplus
}
#endif

#endif
