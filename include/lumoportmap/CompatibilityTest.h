/* UPnP compatibility test engine: single mappings added and removed on the router at the
 * default gateway, a count of how many mappings it holds, and the process-wide cancel flag
 * that SIGINT and SIGTERM set. */
#ifndef LUMOPORTMAP_COMPATIBILITYTEST_H
#define LUMOPORTMAP_COMPATIBILITYTEST_H

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "lumoplatform/lumoupnp.h"
#include "lumoportmap/LumoTypes.h"

/* Marker file: every add of the engine fails without a call to the router. */
#define LUMO_DEBUG_COMPATIBILITY_CANT_WRITE "/tmp/debug_pf_compatibility_cant_write"

namespace compatibility {

/* Clears the cancel flag and installs, for SIGINT and SIGTERM, a handler that sets it. A stop
 * of the command (its signal thread) cancels as well. */
void registerCancelable();
bool isCanceled();

class CompatibilityTest {
public:
    static const int32_t MAX_RULE_TEST_BEGIN;        /* 32768: first port of the capacity test */
    static const int32_t MAX_RULE_TEST_END;          /* 65535: the capacity test stops before it */
    static const int32_t MAX_RULE_TEST;              /* 100: count that ends the capacity test */
    static const float THRESHOLD_FIXED_PORT_TEST;    /* 0.7: pass mark of the same-port test */
    static const float THRESHOLD_CHANGE_PORT_TEST;   /* 0.7: pass mark of the changed-port test */

    CompatibilityTest();
    /* Releases the UPnP client when it is still initialised. */
    ~CompatibilityTest();
    CompatibilityTest(const CompatibilityTest &) = delete;
    CompatibilityTest &operator=(const CompatibilityTest &) = delete;

    /* 1 already initialised (model untouched), 0 ready with the router's identity in model,
     * -1 on failure or when cancelled. */
    int init(UPnP_model &model);
    /* Mappings on the router, 0 to 101. */
    int getPortMapNumberFromRouter();
    /* 2 present, 0 absent, 1 other outcome, -1 any other client result. */
    int findPort(int routerPort, LUMO_PORTMAP_PROTOCOL protocol);
    /* 0 added, 1 failed, 2 router port held by another mapping (or already by this device),
     * 3 not used: the router could not say whether the port is held. */
    int addPortBasic(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol);
    /* 0 removed, 1 failed. */
    int delPortBasic(int routerPort, LUMO_PORTMAP_PROTOCOL protocol);
    /* Add, look up and remove one mapping: 0 success, 1 skipped (occupied), -1 failure. */
    int portTest(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol);
    /* Adds one mapping and keeps it; the number of mappings now on the router. */
    int testMax(int hoskPort, int routerPort, LUMO_PORTMAP_PROTOCOL protocol);
    /* Removes every mapping testMax added and every one the router may still hold from a
     * test whose removal failed; after the session went down, starts the client again for it.
     * Always 0. */
    int removeAllAddedPorts();
    /* True once a call missed its deadline: the session is down and every later call fails
     * without asking the router. */
    bool sessionDown();
    /* Ends the client and starts it again (a new session); 0, or -1 when it cannot start. */
    int restartClient();
    /* A mapping the router may hold from now on: on mayHold and on the journal (so the next
     * session removes it if this test is killed); false when it could not be recorded (or the
     * process is stopping), and then the add must not be made. */
    bool holdMayBe(const std::pair<int, LUMO_PORTMAP_PROTOCOL> &key, int hoskPort);
    /* The router holds it no more: off mayHold and off the journal. */
    void holdGone(const std::pair<int, LUMO_PORTMAP_PROTOCOL> &key);
    /* LUMOUpnpCleanup when initialised, and clears the flag. */
    void release();

    int32_t existingPortMapCount;
    std::map<std::pair<int, LUMO_PORTMAP_PROTOCOL>, int> addedPorts;
    /* Router ports an add of this test was sent for and no removal confirmed: the router may
     * hold them (an answer that came too late still did its work). */
    std::set<std::pair<int, LUMO_PORTMAP_PROTOCOL>> mayHold;
    std::string ifName;
    /* Journal entries of the mappings on mayHold. */
    std::map<std::pair<int, LUMO_PORTMAP_PROTOCOL>, long> journalled;
    LUMO_UPnP_t upnp;
    int32_t successCount;
    int32_t occupiedCount;
    int32_t maxRule;
    char szIfIP[LUMO_TEXT_SIZE];
    bool initialized;
};

}  // namespace compatibility

#endif
