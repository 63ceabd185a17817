/* UPnP compatibility test run, its verdict, and the upload of a recorded result. */
#ifndef LUMOPORTMAP_UPNPCOMPATIBILITY_H
#define LUMOPORTMAP_UPNPCOMPATIBILITY_H

#include <stdint.h>

#include "lumoplatform/lumoupnp.h"
#include "lumoportmap/CompatibilityTest.h"
#include "lumoportmap/LumoTypes.h"
#include "lumoportmap/RouterUpnpDB.h"

/* Number of well-known device ports the run maps on the same and on a random router port. */
#define LUMO_COMPATIBILITY_TEST_PORT_COUNT 59

/* The test ports in test order: positive TCP, negative the UDP port of its absolute value. */
extern const int32_t rgCompatibilityTestPorts[LUMO_COMPATIBILITY_TEST_PORT_COUNT];

typedef struct LUMO_ROUTER_TEST_COMPATIBILITY_RESULT {
    int32_t progress;           /* 10, 20, 30, 60, 100: the stage reached */
    LUMO_LIBLUMOPORTMAP_ERR err;
    LUMO_ROUTER_RECORD record;
} LUMO_ROUTER_TEST_COMPATIBILITY_RESULT;

typedef void (*LUMO_ROUTER_TEST_COMPATIBILITY_CALLBACK)(const LUMO_ROUTER_TEST_COMPATIBILITY_RESULT *result,
                                                        void *userData);

/** \addtogroup device_api
 * @{ */
/* Measures the UPnP router at the gateway: maps and removes test ports one by one and fills
 * result (the caller's, required; callback, may be null, hears progress). 0 usable for UPnP port
 * forwarding, 1 not usable (or no port could be mapped), -1 failure or cancellation, with
 * result->err. With blLock the configuration lock is held throughout. */
int VLibTestUpnpCompatibility(LUMO_ROUTER_TEST_COMPATIBILITY_RESULT *result,
                              LUMO_ROUTER_TEST_COMPATIBILITY_CALLBACK callback, void *userData, bool blLock);
/** @} */
/* Asks the running test (of any process) to stop and waits up to 60 s for it; always 0. */
int VLibStopTestUpnpCompatibility();

/* Fills the verdict of a finished run into record: identity, support, change-port support,
 * rule count, corrected by the UPnP router database when it vouches for the router.
 * 0 usable, 1 not usable (blNoPortMapped when no port test succeeded), -1 on failure. */
int fillAndFixTestCompResult(const compatibility::CompatibilityTest &test, const UPnP_model &model, bool blPassFixed,
                             bool blPassChanged, int32_t nMaxRule, LUMO_ROUTER_RECORD *record);

/* Packs the result recorded in the upload file and posts it to the report server; 0 when the
 * server took it, -1 otherwise. */
int VLibUploadCompatibilityResult();

#endif
