// RouterDB: known routers, database update and the descriptor getters.
#include "lumoportmap/RouterDB.h"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumorouterdb.h"
#include "lumoplatform/vlibc.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Turns the router database's names into a linked list of records, and answers questions about one
// gateway's router from a JSON descriptor. List, FreeList and Update work without an instance. The
// getters belong to an instance: each calls EnsureLoaded, which fills mDesc through GetRouterDesc
// on first use, then checks the JSON type before converting. A list obtained from List belongs to
// the caller and goes back through FreeList.
struct SzListDeleter {
    void operator()(VLIBSZLIST *p) const { VLIBCSzListFree(p); }
};

// One list record from a router name; null (after its message) when the name is unusable.
LUMO_ROUTERDB_LIST *MakeRecord(const char *name)
{
    // Zeroed memory matters: pNext starts null, so the record ends the list until another is
    // linked behind it.
    LUMO_ROUTERDB_LIST *rec = static_cast<LUMO_ROUTERDB_LIST *>(calloc(1, sizeof(LUMO_ROUTERDB_LIST)));
    if (rec == nullptr) {
        LUMOPFDLog(3, "(%s:%d)malloc failed", LUMO_POS);
        return nullptr;
    }
    std::string brand, model, version;
    // The cast only satisfies the parameter type. SplitRouterName and IsGenericRouterName both
    // work on their own copy, so name is not modified.
    char *text = const_cast<char *>(name);
    if (!SplitRouterName(text, brand, model, version)) {
        LUMOPFDLog(3, "(%s:%d)split router name failed", LUMO_POS);
        free(rec);
        return nullptr;
    }
    // snprintf cuts a text that is too long for its field and still terminates it.
    snprintf(rec->szBrand, sizeof(rec->szBrand), "%s", brand.c_str());
    snprintf(rec->szModel, sizeof(rec->szModel), "%s", model.c_str());
    snprintf(rec->szVersion, sizeof(rec->szVersion), "%s", version.c_str());
    bool generic = false;
    // IsGenericRouterName returns whether it could parse the name and puts its answer in generic,
    // so both must hold. "Acme: R1(v2)" gives false, "Acme: R1" gives true.
    rec->blGeneric = IsGenericRouterName(generic, text) && generic;
    return rec;
}

}  // namespace

RouterDB::RouterDB(const std::string &gatewayIP) : mGatewayIP(gatewayIP), mLoaded(false), mDesc() {}

RouterDB::~RouterDB() = default;

// One unusable name fails the whole call. *list is written only on success, so after a failure the
// caller has nothing to free.
bool RouterDB::List(LUMO_ROUTERDB_LIST **list)
{
    if (list == nullptr) {
        LUMOPFDLog(3, "(%s:%d)pplRouterDBList is NULL", LUMO_POS);
        return false;
    }
    VLIBSZLIST *namesRaw = nullptr;
    int count = RouterDBList(&namesRaw);
    // Takes ownership before count is checked, so the name list is released on every return below.
    std::unique_ptr<VLIBSZLIST, SzListDeleter> names(namesRaw);
    // A count below 1, negative results included, is reported as success with an empty list.
    if (count < 1) {
        *list = nullptr;
        return true;
    }
    LUMO_ROUTERDB_LIST *head = nullptr;
    LUMO_ROUTERDB_LIST *tail = nullptr;
    for (int i = 0; i < count; ++i) {
        const char *name = VLIBCSzListGet(names.get(), i);
        if (name == nullptr)
            continue;
        LUMO_ROUTERDB_LIST *rec = MakeRecord(name);
        if (rec == nullptr) {
            if (head != nullptr && !FreeList(head))
                LUMOPFDLog(3, "(%s:%d)FreeList(head) failed", LUMO_POS);
            return false;
        }
        (tail ? tail->pNext : head) = rec;
        // The first record becomes head and later ones are linked behind tail, so the list keeps
        // the order of the names.
        tail = rec;
    }
    *list = head;
    return true;
}

bool RouterDB::FreeList(LUMO_ROUTERDB_LIST *list)
{
    if (list == nullptr) {
        LUMOPFDLog(3, "(%s:%d)plRouterDBList is NULL", LUMO_POS);
        return false;
    }
    while (list != nullptr) {
        // The link must be read before free, since the record is gone afterwards.
        LUMO_ROUTERDB_LIST *next = list->pNext;
        free(list);
        list = next;
    }
    return true;
}

bool RouterDB::Update(int &version)
{
    // version is overwritten even on failure, when it holds the negative result.
    version = LUMOPFRouterDBUpdate();
    return version >= 0;
}

bool RouterDB::EnsureLoaded()
{
    // A successful load is kept for the life of the object, so later changes to router.conf need a
    // new RouterDB. A failed load leaves mLoaded false and the next getter tries again.
    if (mLoaded)
        return true;
    if (!GetRouterDesc()) {
        LUMOPFDLog(3, "(%s:%d)can not get router desc", LUMO_POS);
        return false;
    }
    return true;
}

// Gives 0 when the descriptor's port pages state no maximum, since the summary starts from 0.
bool RouterDB::GetMaxPorts(int &max)
{
    if (!EnsureLoaded())
        return false;
    if (!mDesc["max_port_rule"].isInt()) {
        LUMOPFDLog(3, "(%s:%d)max port rule shall be int type", LUMO_POS);
        return false;
    }
    max = mDesc["max_port_rule"].asInt();
    return true;
}

bool RouterDB::GetMaxRange(int &max)
{
    if (!EnsureLoaded())
        return false;
    if (!mDesc["max_range_rule"].isInt()) {
        LUMOPFDLog(3, "(%s:%d)max range rule shall be int type", LUMO_POS);
        return false;
    }
    max = mDesc["max_range_rule"].asInt();
    return true;
}

bool RouterDB::IsSupportPageRange(bool &supported)
{
    if (!EnsureLoaded())
        return false;
    if (!mDesc["supportPageRange"].isBool()) {
        LUMOPFDLog(3, "(%s:%d)support page range shall be bool type", LUMO_POS);
        return false;
    }
    supported = mDesc["supportPageRange"].asBool();
    return true;
}

bool RouterDB::IsSupportChangePort(bool &supported)
{
    if (!EnsureLoaded())
        return false;
    if (!mDesc["supportChPort"].isBool()) {
        LUMOPFDLog(3, "(%s:%d)support port change shall be bool type", LUMO_POS);
        return false;
    }
    supported = mDesc["supportChPort"].asBool();
    return true;
}

bool RouterDB::GetSyntaxVersion(int &version)
{
    if (!EnsureLoaded())
        return false;
    if (!mDesc["syntaxVersion"].isInt()) {
        LUMOPFDLog(3, "(%s:%d)syntaxVersion shall be int type", LUMO_POS);
        return false;
    }
    version = mDesc["syntaxVersion"].asInt();
    return true;
}

bool RouterDB::GetDescSummary(Json::Value &summary)
{
    if (!EnsureLoaded())
        return false;
    // Json::Value assignment copies the content, so the caller can change summary without
    // affecting the other getters.
    summary = mDesc;
    return true;
}
