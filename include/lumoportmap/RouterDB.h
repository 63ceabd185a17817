/* Router database of routers driven by a router script: known routers, router names,
 * the descriptor of the router configured for a gateway, and the database update. */
#ifndef LUMOPORTMAP_ROUTERDB_H
#define LUMOPORTMAP_ROUTERDB_H

#include <string>

#include <json/json.h>

#include "lumoportmap/LumoTypes.h"

typedef struct LUMO_ROUTERDB_LIST {
    char szBrand[LUMO_TEXT_SIZE];
    char szModel[LUMO_TEXT_SIZE];
    char szVersion[LUMO_TEXT_SIZE];
    bool blGeneric;
    struct LUMO_ROUTERDB_LIST *pNext;
} LUMO_ROUTERDB_LIST;

/* 1 success, 0 failure, -1 null argument. */
int VLibGetRouterDBList(LUMO_ROUTERDB_LIST **list);
int VLibFreeRouterDBList(LUMO_ROUTERDB_LIST *list);
int VLibUpdateRouterDBList(int *version);

class RouterDB {
public:
    explicit RouterDB(const std::string &gatewayIP);
    ~RouterDB();

    static bool List(LUMO_ROUTERDB_LIST **list);
    static bool FreeList(LUMO_ROUTERDB_LIST *list);
    static bool Update(int &version);

    bool GetRouterDesc();
    bool GetMaxPorts(int &max);
    bool GetMaxRange(int &max);
    bool IsSupportPageRange(bool &supported);
    bool IsSupportChangePort(bool &supported);
    bool GetSyntaxVersion(int &version);
    /* The whole descriptor summary (loaded first when needed). */
    bool GetDescSummary(Json::Value &summary);

private:
    bool EnsureLoaded();

    std::string mGatewayIP;
    bool mLoaded;
    Json::Value mDesc;
};

bool SplitRouterName(char *name, std::string &brand, std::string &model, std::string &version);
bool IsGenericRouterName(bool &generic, char *name);
int IGetCurrSyntaxVersion();

#endif
