/* Router database of the port-forward support library: routers driven by a router script.
 *
 * Layout under /var/lib/portforward/routerdb (under the root prefix):
 *   <brand>/<model>/<version>/router.des     descriptor: a section file whose sections are the
 *                                           router's pages ("global", "PF port page",
 *                                           "PF range page", ...); names may repeat
 *   <brand>/<model>/<version>/router.script  optional: the router-script jobs, one section per job
 *   <brand>/<model>/generic                  optional: key "version", the version that the
 *                                           generic entry "<brand>: <model>" stands for
 *   .version                                 key "version": the database version
 * Brand, model and version come from routers and downloads: a name that is empty, "." or "..",
 * or holds "/" is refused wherever it would become part of a path.
 */
#ifndef LUMOPLATFORM_LUMOROUTERDB_H
#define LUMOPLATFORM_LUMOROUTERDB_H

#include "lumoplatform/lumopf.h"

#define LUMO_PF_ROUTERDB_DIR "/var/lib/portforward/routerdb"
#define LUMO_PF_ROUTERDB_DESC_FILE "router.des"
#define LUMO_PF_ROUTERDB_SCRIPT_FILE "router.script"
#define LUMO_PF_ROUTERDB_GENERIC_FILE "generic"
#define LUMO_PF_ROUTERDB_VERSION_FILE ".version"
/* Name of the database bundle on the download server, beside router_upnp.db. */
#define LUMO_PF_ROUTERDB_BUNDLE "routerdb.bundle"
/* Beside it: base64 text of the Ed25519 detached signature over the bundle's bytes. */
#define LUMO_PF_ROUTERDB_BUNDLE_SIG "routerdb.bundle.sig"

#ifdef __cplusplus
extern "C" {
#endif

/* Script operations of one router entry. */
typedef struct LUMO_ROUTER_SCRIPT {
    char szEntryDir[4096];  /* logical directory of the entry */
    LUMO_PF_CONF *pJobs;    /* sections of router.script in file order; null when it has none */
} LUMO_ROUTER_SCRIPT;

/* Nonzero when the name can be one path component of the database (not empty, not "." or
 * "..", no "/"). */
int LUMOPFRouterDBIsSafeName(const char *szName);

/* Logical path <routerdb>/<brand>/<model>/<version>/<file>; a null szVersion or szFile is left
 * out (<brand>/<model>/generic, <brand>/<model>/<version>). An unsafe name is logged once and
 * refused. 0 or negative. */
int LUMOPFRouterDBEntryPath(const char *szBrand, const char *szModel, const char *szVersion, const char *szFile,
                            char *szOut, int nOutSize);

/* The router names of the database, sorted: "<brand>: <model>(<version>)" for every entry with
 * a descriptor and "<brand>: <model>" for every model with a generic file. *ppList is allocated
 * when null. The number of names (0 for a missing database) or negative. */
int RouterDBList(VLIBSZLIST **ppList);

/* Descriptor and script operations of the router named by a router.conf section (its keys
 * "brand", "model", "version"). On success *ppDesc is a new list (release with LUMOPFConfFree)
 * and *ppOps new operations (release with LUMORouterScriptFree). 0 or negative. */
int LUMOPFRouterDBLoadDescAndOpsByIp(const LUMO_PF_CONF *pSection, LUMO_PF_CONF **ppDesc, LUMO_ROUTER_SCRIPT **ppOps);

/* Releases operations; null is ignored. */
void LUMORouterScriptFree(LUMO_ROUTER_SCRIPT *pOps);

/* Downloads the database bundle and its signature from the download location, checks the
 * signature under the public key of the setting routerdb_sign_key and installs the bundle in
 * place of the database in one step. The new database version, or negative (the old database
 * stays; nothing is installed without a valid signature). */
int LUMOPFRouterDBUpdate(void);

/* Download location of the router databases (setting routerdb_url, without a trailing "/" or
 * file name). The text stays valid until the next call in the same thread. */
const char *GetRouterDBPath(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
#include <memory>
#include <string>
namespace lumo {
/* Size caps of the downloads from the router database location. */
const size_t kRouterUpnpDbMaxBytes = 4u << 20;
const size_t kRouterDbBundleMaxBytes = 32u << 20;
const size_t kRouterDbSignatureMaxBytes = 1024;
/* True for a URL that starts with http:// or https:// (any letter case). */
bool IsHttpUrl(const std::string &url);
/* GETs the file szName from the download location (GetRouterDBPath) with libcurl into body:
 * only http and https, the whole transfer bounded by the setting routerdb_download_deadline_ms
 * (30000 by default), the answer by cap bytes, and only a 200 answer counts. False with one
 * error logged, the platform error set and body empty otherwise. */
bool RouterDBDownload(const char *szName, size_t cap, std::string &body);
struct RouterScriptDeleter {
    void operator()(LUMO_ROUTER_SCRIPT *p) const { LUMORouterScriptFree(p); }
};
/* Owns script operations. */
using RouterScriptPtr = std::unique_ptr<LUMO_ROUTER_SCRIPT, RouterScriptDeleter>;
}  // namespace lumo
#endif

#endif
