/* Port-forward support library: rule-file access and port validation.
 *
 * A section list (LUMO_PF_CONF) is a chain of heap records in file order; lists returned here
 * are released with LUMOPFConfFree. An id list is a comma-separated list of section names.
 */
#ifndef LUMOPLATFORM_LUMOPF_H
#define LUMOPLATFORM_LUMOPF_H

#include "lumoplatform/vlibc.h"

#define LUMO_PF_RULE_CONF "/etc/portforward/rule.conf"
#define LUMO_PF_TEST_RULE_CONF "/etc/portforward/testrule.conf"
#define LUMO_PF_DELETE_RULE_CONF "/etc/portforward/delete_rule.conf"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LUMO_PF_CONF {
    char szSection[1024];
    VLIBSZHASH *pHash;
    struct LUMO_PF_CONF *pNext;
} LUMO_PF_CONF;

/* Each returns a new list, or null when the file is missing, holds no section, none was
 * selected, or it cannot be read. */
LUMO_PF_CONF *LUMOPFRuleGet(void);
LUMO_PF_CONF *LUMOPFTestRuleGet(void);
LUMO_PF_CONF *LUMOPFRuleGetByIdList(const char *szIdList);
LUMO_PF_CONF *LUMOPFTestRuleGetByIdList(const char *szIdList);
LUMO_PF_CONF *LUMOPFRuleGetByPath(const char *szPath);
/* Releases a list and the hashes of its records; null is ignored. */
void LUMOPFConfFree(LUMO_PF_CONF *pConf);

/* A new record holding a copy of the section name and every key of pSrc, with no next
 * record; released with LUMOPFConfFree. nFlags is reserved (0). Null on failure. */
LUMO_PF_CONF *LUMOPFHashNodeNew(const LUMO_PF_CONF *pSrc, int nFlags);
/* Appends pNode (and whatever follows it) at the end of the list *ppHead, which may be
 * empty. 0 or negative. */
int LUMOPFHashNodeAppend(LUMO_PF_CONF **ppHead, LUMO_PF_CONF *pNode);

/* Writes the list as the section file at szPath, replacing it whole; an empty list empties
 * the file. 0 or negative. */
int LUMOPFRuleBuildByPath(const LUMO_PF_CONF *pConf, const char *szPath);

/* Number of router-script jobs named szJobName ("PF add port", "PF add range") that the list
 * needs on the router at the gateway address, from that router's database descriptor.
 * Negative on failure. */
int LUMOPFCountJobNumber(const LUMO_PF_CONF *pConf, const char *szGwRouterIP, const char *szJobName);

/* Nonzero for a valid port number (1 to 65535). */
int LUMOPFIsValidPortNo(int nPort);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <memory>
namespace lumo {
struct PfConfDeleter {
    void operator()(LUMO_PF_CONF *p) const { LUMOPFConfFree(p); }
};
/* Owns a section list. */
using PfConfPtr = std::unique_ptr<LUMO_PF_CONF, PfConfDeleter>;

/* Which allocation a new record failed on, so callers can say which. */
enum class PfConfNewResult { Ok, NoRecord, NoHash };
/* A zero-filled heap record named section (cut to its field) with an empty hash of capacity
 * 1024, released by LUMOPFConfFree; null on failure, with result telling which step failed. */
LUMO_PF_CONF *NewPfConfRecord(const char *section, PfConfNewResult &result);
}  // namespace lumo
#endif

#endif
