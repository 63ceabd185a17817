/* Records and enumerations shared by the whole library. */
#ifndef LUMOPORTMAP_LUMOTYPES_H
#define LUMOPORTMAP_LUMOTYPES_H

#include <stdint.h>

#ifdef __cplusplus
#include <list>
#endif

#define LUMO_TEXT_SIZE 1024

typedef enum LUMO_LIBLUMOPORTMAP_ERR {
    LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN = 0,
    LUMO_LIBLUMOPORTMAP_ERR_SYSTEM = 1,
    LUMO_LIBLUMOPORTMAP_ERR_CONFLICT = 2,
    LUMO_LIBLUMOPORTMAP_ERR_CANNOT_CONNECT_TO_WAN = 3,
    LUMO_LIBLUMOPORTMAP_ERR_DNS_SETTING_NO_RESOLVE_ABILITY = 4,
    LUMO_LIBLUMOPORTMAP_ERR_HOPS_LAN2WAN_OUT_OF_RANGE = 5,
    LUMO_LIBLUMOPORTMAP_ERR_ROUTERDB_SYNTAX_VERSION_ERROR = 6,
    LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_MAX_RULE = 7,
    LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_SINGLE_MAX_PORT = 8,
    LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_COMBO_MAX_PORT = 9,
    LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_SINGLE_RANGE_MAX_PORT = 10,
    /* 11 has no member */
    LUMO_LIBLUMOPORTMAP_ERR_UPNP_ROUTER_INIT_FAILED = 12,
    LUMO_LIBLUMOPORTMAP_ERR_PORTMAP_PROTOCOL_INIT_FAILED = 13,
    /* An argument the caller gave is unusable (null, out of range, a rule that cannot be
     * read); nothing was changed. */
    LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT = 14
} LUMO_LIBLUMOPORTMAP_ERR;

/** \defgroup device_api Calls of a device program
 * The exported calls a device program uses, in the order of the main page's sequence: detect and
 * record the router, save the rules, read the outcome, test from the internet. The other
 * declarations of the headers are the library's building blocks for its command, its daemons and
 * its tests. */

/** \addtogroup device_api
 * @{ */
/* What an error code means, in a few words ("the configuration lock could not be taken"); a
 * value without a member gives "unknown error". The text is static: never freed, never changed. */
const char *VLibErrString(LUMO_LIBLUMOPORTMAP_ERR err);
/** @} */

/* Internal task identifiers of the running-task registry. */
typedef enum PF_RUNNING_TASK {
    PF_RUNNING_TASK_COMPATIBILITY_TEST = 1,
    PF_RUNNING_TASK_SAVE_RULE = 2,
    PF_RUNNING_TASK_TEST_RULE = 3,
    PF_RUNNING_TASK_ROUTER_DETECT = 4
} PF_RUNNING_TASK;

/* What the exported task query hands out. */
typedef enum LUMO_LIBLUMOPORTMAP_TASK {
    LUMO_LIBLUMOPORTMAP_TASK_NONE = 0,
    LUMO_LIBLUMOPORTMAP_TASK_COMPATIBILITY_TEST = 1,
    LUMO_LIBLUMOPORTMAP_TASK_SAVE_RULE = 2,
    LUMO_LIBLUMOPORTMAP_TASK_TEST_RULE = 3,
    LUMO_LIBLUMOPORTMAP_TASK_ROUTER_DETECT = 4
} LUMO_LIBLUMOPORTMAP_TASK;

typedef enum LUMO_PORTMAP_PROTOCOL {
    LUMO_PORTMAP_PROTOCOL_TCP = 0,
    LUMO_PORTMAP_PROTOCOL_UDP = 1
} LUMO_PORTMAP_PROTOCOL;

/* One forwarding from a router port to a port on this device. */
typedef struct LUMO_ROUTER_PORT_PAIR {
    int32_t inHoskPort;
    int32_t routerPort;
} LUMO_ROUTER_PORT_PAIR;

/* Any 32-bit value may stand in a record; those without a name read as "unknown(error)". */
typedef enum LUMO_TEST_RULE_STATUS : int32_t {
    LUMO_TEST_RULE_STATUS_NOT_TEST = 0,
    LUMO_TEST_RULE_STATUS_DISABLED = 1,
    LUMO_TEST_RULE_STATUS_OK = 2,
    LUMO_TEST_RULE_STATUS_FAIL = 3
} LUMO_TEST_RULE_STATUS;

/* The public, flat rule. */
typedef struct LUMO_ROUTER_RULE {
    char szID[LUMO_TEXT_SIZE];
    bool blEnable;
    bool blForceDelete;
    char szProtocol[LUMO_TEXT_SIZE];
    char szRouterPorts[LUMO_TEXT_SIZE];
    char szHoskPorts[LUMO_TEXT_SIZE];
    char szServiceID[LUMO_TEXT_SIZE];
    char szServiceName[LUMO_TEXT_SIZE];
    LUMO_TEST_RULE_STATUS testStatus;
} LUMO_ROUTER_RULE;

#ifdef __cplusplus
/* The working rule used while rules are applied. */
typedef struct LUMO_ROUTER_OP_RULE {
    bool blEnable;
    bool blForceDelete;
    LUMO_PORTMAP_PROTOCOL protocol;
    std::list<LUMO_ROUTER_PORT_PAIR> *portPairList;
    char szServiceID[LUMO_TEXT_SIZE];
    char szServiceName[LUMO_TEXT_SIZE];
    bool blDelete;
    bool blAddFail;
    int32_t nRedoFlags;
} LUMO_ROUTER_OP_RULE;
#endif

#endif
