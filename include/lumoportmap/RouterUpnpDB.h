/* UPnP router database: measured port-mapping abilities per router (brand, model, version). */
#ifndef LUMOPORTMAP_ROUTERUPNPDB_H
#define LUMOPORTMAP_ROUTERUPNPDB_H

#include <stdint.h>
#include <string>

#include "lumoportmap/LumoTypes.h"

#define LUMO_UPNP_DB_USER "/etc/portforward/router_upnp.db.user"
#define LUMO_UPNP_DB_DOWNLOADED "/var/lib/portforward/router_upnp.db"
#define LUMO_UPNP_DB_DEFAULT "/var/lib/portforward/router_upnp.db.default"
#define LUMO_UPNP_DB_UPLOAD "/etc/portforward/router_upnp.db.user.upload"
/* Marker file: every router's support reads as "unknown". */
#define LUMO_DEBUG_SUPPORT_UNKNOWN "/tmp/debug_pf_support_unknown"

typedef struct LUMO_ROUTER_RECORD {
    bool blNoPortMapped;
    char szBrand[LUMO_TEXT_SIZE];
    char szModel[LUMO_TEXT_SIZE];
    char szVersion[LUMO_TEXT_SIZE];
    char szSupport[LUMO_TEXT_SIZE];
    bool blSupportChangePort;
    int32_t nMaxRules;
    int32_t rgFailPorts[1024];
    int32_t nFailPorts;
} LUMO_ROUTER_RECORD;

class RouterUpnpDB {
public:
    RouterUpnpDB(const std::string &brand, const std::string &model, const std::string &version);

    static bool Update();

    bool IsValid();
    bool GetSupport(std::string &support);
    bool GetSupportChangePort(std::string &support);
    bool GetMaxRule(int &max);
    bool GetPfpath(std::string &path);

private:
    bool GetYesNo(const char *key, std::string &support);
    bool Lookup(const char *key, std::string &value, bool anyNonZeroMovesOn);

    std::string mKey;
};

#endif
