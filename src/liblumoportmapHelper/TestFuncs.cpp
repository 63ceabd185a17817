// The command-line tool's actions over the library: parse the option's argument, call one
// operation, print the outcome on standard output.
#include "lumoportmap/TestFuncs.h"

#include "lumoportmap/CommandLine.h"
#include "lumoportmap/OperationRules.h"
#include "lumoportmap/RouterDB.h"
#include "lumoportmap/ServiceRules.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kMaxServices = 100;

// A service list "a,b,c": empty items vanish, names past the hundredth are dropped.
struct ServiceList {
    std::vector<std::string> names;
    std::vector<const char *> ptrs;

    explicit ServiceList(const std::string &text)
    {
        size_t pos = 0;
        while (pos <= text.size()) {
            size_t end = text.find(',', pos);
            if (end == std::string::npos)
                end = text.size();
            std::string item = text.substr(pos, end - pos);
            pos = end + 1;
            if (item.empty())
                continue;
            if (static_cast<int>(names.size()) == kMaxServices) {
                printf("error: out of max\n");
                continue;
            }
            names.push_back(item.substr(0, 1023));
        }
        for (const std::string &n : names)
            ptrs.push_back(n.c_str());
    }
    const char **Data() { return ptrs.empty() ? nullptr : ptrs.data(); }
    int Count() const { return static_cast<int>(ptrs.size()); }
    void Print() const
    {
        for (const std::string &n : names)
            printf("\t%s\n", n.c_str());
    }
};

struct RulesArr {
    LUMO_ROUTER_RULE *rules = nullptr;
    int n = 0;
    RulesArr() = default;
    RulesArr(const RulesArr &) = delete;
    RulesArr &operator=(const RulesArr &) = delete;
    ~RulesArr() { VLibFreeRulesArr(rules); }
};

void PrintPairs(const char *szProto, const std::list<LUMO_ROUTER_PORT_PAIR> &pairs)
{
    if (pairs.empty())
        return;
    printf("\t %s:\n", szProto);
    for (const LUMO_ROUTER_PORT_PAIR &p : pairs)
        printf("\t (%d, %d)\n", p.inHoskPort, p.routerPort);
}

}  // namespace

int TestFuncGenRulesWithServices(const char *szArg)
{
    std::string arg = szArg ? szArg : "";
    size_t semi = arg.find(';');
    ServiceList remove(semi == std::string::npos ? arg : arg.substr(0, semi));
    ServiceList add(semi == std::string::npos ? std::string() : arg.substr(semi + 1));
    printf("remove services:\n");
    remove.Print();
    printf("add services:\n");
    add.Print();
    RulesArr r;
    if (VLibGetRulesArrWithServiceArray(r.rules, r.n, remove.Data(), remove.Count(), add.Data(), add.Count()) != 0) {
        printf("VLibGetRulesArrWithServiceArray() failed\n");
        return -1;
    }
    PrintRulesArr(r.rules, r.n);
    return 0;
}

int TestFuncGenTestRulesByServices(const char *szArg)
{
    ServiceList services(szArg ? szArg : "");
    printf("query services:\n");
    services.Print();
    RulesArr r;
    if (VLibGenTestRulesByServices(r.rules, r.n, services.Data(), services.Count()) != 0) {
        printf("VLibGenTestRulesByServices() failed\n");
        return -1;
    }
    PrintRulesArr(r.rules, r.n);
    return 0;
}

int TestFuncGetServicesPfStatus(const char *szArg)
{
    ServiceList services(szArg ? szArg : "");
    printf("query services:\n");
    services.Print();
    std::list<LumoRouterServicePfStatus> status;
    if (VLibGetServicePfStatus(status, services.Data(), services.Count()) != 0) {
        printf("VLibGetServicePfStatus() failed\n");
        return -1;
    }
    for (const LumoRouterServicePfStatus &s : status) {
        printf("[service]: %s\n", s.service.c_str());
        for (const LumoRouterServiceIdPfStatus &id : s.listServiceIdPfStatus) {
            printf("\t[serviceId]: %s\n", id.serviceId.c_str());
            PrintPairs("TCP", id.listTCP);
            PrintPairs("UDP", id.listUDP);
        }
    }
    return 0;
}

int TestFuncGetList()
{
    LUMO_ROUTERDB_LIST *list = nullptr;
    int ret = VLibGetRouterDBList(&list);
    if (ret < 0) {
        printErr(0);
        return -1;
    }
    printf("success\n");
    for (const LUMO_ROUTERDB_LIST *p = list; p != nullptr; p = p->pNext)
        printf("{%s, %s, %s, %d}\n", p->szBrand, p->szModel, p->szVersion, p->blGeneric ? 1 : 0);
    if (list != nullptr)
        VLibFreeRouterDBList(list);
    return 0;
}

int TestFuncUpdateList()
{
    int version = -1;
    if (VLibUpdateRouterDBList(&version) < 0) {
        printErr(0);
        return -1;
    }
    printf("success:\n");
    printf("version=%d\n", version);
    return 0;
}
