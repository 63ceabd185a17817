/* Reachability test of forwarded ports from the internet, through the port-check server.
 *
 * For every rule under test the tester opens one local socket per port, redirects the
 * traffic that the port-check server sends to the rule's device port onto that socket (nat
 * PREROUTING), asks the server over TCP to reach the rule's router ports, and waits for its
 * connections (TCP) or datagrams (UDP). A rule passes when each of its ports was reached.
 * Verdicts go to the caller's array and to the rule-status file.
 *
 * Settings: portcheck_host (the server), portcheck_port (default 82) and
 * portcheck_wait_seconds (the wait per batch of five rules, default 55).
 */
#ifndef LUMOPORTMAP_PORTCONNTEST_H
#define LUMOPORTMAP_PORTCONNTEST_H

#include <stdint.h>

#include "lumoplatform/lumopf.h"
#include "lumoportmap/LumoTypes.h"
#include "lumoportmap/PortCheckProtocol.h"

typedef int BOOL;

#define LUMO_PF_STATUS_RULE_FILE "/tmp/pfStatusRule"
#define LUMO_PF_NETSTATE_FILE "/tmp/pfNetstate"
/* Test slots of one rule. */
#define LUMO_PF_MAX_PORT_NUM 65536
/* Router ports in one request text, and the size of that text. */
#define LUMO_PF_MAX_REQUEST_PORTS LUMO_PORTCHECK_MAX_PORTS
#define LUMO_PF_REQUEST_TEXT_SIZE 1000
/* Rules tested at once. */
#define LUMO_PF_TEST_BATCH_RULES 5
/* Client of the kernel NAT modules the redirect rules need. */
#define LUMO_PF_TEST_NAT_CLIENT "testport"

/* A 32-bit integer: values without a name are refused where they are read. */
typedef enum LUMO_PF_RULE_STATUS : int32_t {
    LUMO_PF_RULE_STATUS_NOT_TESTED = 0,
    LUMO_PF_RULE_STATUS_UNKNOWN = 1,
    LUMO_PF_RULE_STATUS_YES = 2,
    LUMO_PF_RULE_STATUS_FAIL = 3,
    LUMO_PF_RULE_STATUS_WAITING = 4,
    LUMO_PF_RULE_STATUS_NOLISTEN = 5
} LUMO_PF_RULE_STATUS;

/* One rule's verdict; the caller owns the array. */
typedef struct lumo_test_connection {
    char szRuleID[LUMO_TEXT_SIZE];
    LUMO_PF_RULE_STATUS status;
} lumo_test_connection;

/* Socket slot values besides an open descriptor. */
#define LUMO_PF_SLOT_FREE (-1)
#define LUMO_PF_SLOT_ANSWERED (-2)
#define LUMO_PF_SLOT_FAILED (-3)

/* One rule of the current batch, owned by the tester. Slot k pairs rgRouterPort[k] with
 * rgSocket[k]; the first LUMO_PF_SLOT_FREE ends the slots. */
typedef struct PortTestRecord {
    char szRuleID[LUMO_TEXT_SIZE];
    char szProtocol[LUMO_TEXT_SIZE];
    int32_t rgRouterPort[LUMO_PF_MAX_PORT_NUM];
    int32_t rgSocket[LUMO_PF_MAX_PORT_NUM];
    struct PortTestRecord *pNext;
} PortTestRecord;

/* Removes the rule-status file and creates it empty again. 0 or -1. */
int LumoPortConnTestInit(void);
/* Tests the rules of the list (with blAll false only those whose "enabled" is "1"); entry i
 * of rgOutStatus belongs to rule i. 0 when the test ran, -2 when the port-check server cannot
 * be resolved, -1 on any other failure. No redirect or accept rule outlives the call. */
int LumoPortConnTest(LUMO_PF_CONF *rules, BOOL blAll, lumo_test_connection *rgOutStatus, int nOutStatus);
/* Tests the rules named in idList, from the test-rule file or the rule file. 0 or -1. */
int PortConnTest(char *idList, BOOL blAll, BOOL blTestRuleFile);

/* Writes the status of the rule to the rule-status file and to its entry of the array (the
 * entry at nFindIndex when it has this identifier, else the first that has it). 0 or -1. */
int SyncRuleStatusWithFindIndex(lumo_test_connection *rgTestConnection, int nTestConnection, const char *szRuleID,
                                LUMO_PF_RULE_STATUS enStatus, int nFindIndex);
/* The rule-status file's text of a status; null (logged) for NOT_TESTED and unknown values. */
const char *RuleStatusToString(LUMO_PF_RULE_STATUS enStatus);

#endif
