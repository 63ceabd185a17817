// Rule saves against a plain miniupnpc loop on the testbed, run inside the device namespace:
//   1. a first save of 50 single-port TCP rules;
//   2. a re-save of the same 50 rules, unchanged (the plain loop has nothing to do: zero requests);
//   3. a save that moves all 50 to other router ports.
// The library (VLibSaveRules, with its capacity check, removals, checked adds, rule file and
// daemon switch) is timed against plain miniupnpc calls making the same changes with the fewest
// requests: one add per new mapping, one delete per removed one, after one description fetch.
// Router requests are counted from miniupnpd's log ("HTTP REQUEST" lines).
// Environment: LUMO_BENCH_IGD_URL, LUMO_BENCH_IPTABLES, LUMO_BENCH_MINIUPNPD_LOG, LUMO_BENCH_GW.
// Usage: lumo_save_bench [repetitions]   (median of the repetitions, default 5)
#include "lumoportmap/SaveRules.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const int kRules = 50;
const int kDevicePort = 9000;
const int kFirstRouterPort = 30000;
const int kMovedRouterPort = 31000;

std::string Env(const char *name, const char *fallback = "")
{
    const char *v = getenv(name);
    return v && *v ? v : fallback;
}

void WriteText(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// The device root of the library: the namespace's /proc, the real iptables for the discovery
// opening, a systemd whose systemctl says yes (the rule daemon runs, the relay daemon does not),
// a UPnP router in router.conf.
class DeviceRoot {
public:
    DeviceRoot()
    {
        char tmpl[] = "/tmp/lumo-save-bench-XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "";
        for (const char *d : {"/etc", "/etc/portforward", "/sbin", "/bin", "/usr", "/usr/lumo", "/usr/lumo/etc.defaults",
                              "/run", "/run/systemd", "/run/systemd/system", "/tmp", "/var", "/var/lib",
                              "/var/lib/portforward"})
            mkdir((dir_ + d).c_str(), 0755);
        if (symlink("/proc", (dir_ + "/proc").c_str()) != 0)
            perror("symlink /proc");
        std::string iptables = Env("LUMO_BENCH_IPTABLES");
        if (!iptables.empty() && symlink(iptables.c_str(), (dir_ + "/sbin/iptables").c_str()) != 0)
            perror("symlink iptables");
        WriteText(dir_ + "/sbin/modprobe", "#!/bin/sh\nexit 0\n", 0755);
        WriteText(dir_ + "/bin/systemctl", "#!/bin/sh\n[ \"$*\" = \"is-active lumorelayd\" ] && exit 3\nexit 0\n", 0755);
        WriteText(dir_ + "/usr/lumo/etc.defaults/iptables_modules_list",
                  "KERNEL_MODULES_CORE=\"\"\nKERNEL_MODULES_COMMON=\"\"\n");
        WriteText(dir_ + "/etc/portforward/settings.conf", "upnp_igd_url=\"" + Env("LUMO_BENCH_IGD_URL") + "\"\n");
        WriteText(dir_ + "/etc/portforward/router.conf",
                  "[" + Env("LUMO_BENCH_GW", "192.168.77.1") +
                      "]\nbrand=\"MiniUPnP\"\nmodel=\"miniupnpd\"\nversion=\"testbed\"\nsupport_router_upnp=\"yes\"\n"
                      "support_router_natpmp=\"no\"\nsupport_change_port=\"yes\"\n");
        WriteText(dir_ + "/var/lib/portforward/router_upnp.db", "[MiniUPnP/miniupnpd/testbed]\nmax=\"128\"\n");
        setenv("LUMO_PF_ROOT", dir_.c_str(), 1);
    }
    ~DeviceRoot()
    {
        unsetenv("LUMO_PF_ROOT");
        if (!dir_.empty())
            nftw(dir_.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
    }
    DeviceRoot(const DeviceRoot &) = delete;
    DeviceRoot &operator=(const DeviceRoot &) = delete;

private:
    std::string dir_;
};

// Requests miniupnpd logged so far, in all and by kind ("GET" for descriptions, else the SOAP action).
struct Requests {
    long total = 0;
    std::map<std::string, long> byKind;
};

Requests RouterRequests()
{
    std::ifstream log(Env("LUMO_BENCH_MINIUPNPD_LOG"));
    Requests r;
    for (std::string line; std::getline(log, line);) {
        if (line.find("HTTP REQUEST from") != std::string::npos) {
            ++r.total;
            if (line.find(": GET ") != std::string::npos)
                ++r.byKind["GET"];
        }
        size_t action = line.find("SOAPAction: ");
        size_t hash = line.find('#', action);
        if (action != std::string::npos && hash != std::string::npos)
            ++r.byKind[line.substr(hash + 1)];
    }
    return r;
}

struct Run {
    double ms = 0;
    long requests = 0;
    std::map<std::string, long> byKind;
};

Run Measure(const std::function<bool()> &work)
{
    Requests before = RouterRequests();
    auto start = std::chrono::steady_clock::now();
    bool ok = work();
    Run r;
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    Requests after = RouterRequests();
    r.requests = after.total - before.total;
    for (const auto &kind : after.byKind)
        if (long n = kind.second - before.byKind[kind.first])
            r.byKind[kind.first] = n;
    if (!ok) {
        fprintf(stderr, "save_bench: a run failed\n");
        exit(1);
    }
    return r;
}

bool LibrarySave(int firstRouterPort, int n)
{
    std::vector<LUMO_ROUTER_RULE> rules(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        LUMO_ROUTER_RULE &r = rules[static_cast<size_t>(i)];
        memset(&r, 0, sizeof(r));
        r.blEnable = true;
        snprintf(r.szProtocol, sizeof(r.szProtocol), "tcp");
        snprintf(r.szHoskPorts, sizeof(r.szHoskPorts), "%d", kDevicePort + i);
        snprintf(r.szRouterPorts, sizeof(r.szRouterPorts), "%d", firstRouterPort + i);
    }
    return VLibSaveRules(Env("LUMO_BENCH_GW", "192.168.77.1").c_str(), n, rules.data(), nullptr, true, nullptr,
                         nullptr, nullptr) == 0;
}

// Plain miniupnpc, as few requests as the changes need.
class PlainClient {
public:
    bool Open()
    {
        memset(&urls_, 0, sizeof(urls_));
        memset(&data_, 0, sizeof(data_));
        open_ = UPNP_GetIGDFromUrl(Env("LUMO_BENCH_IGD_URL").c_str(), &urls_, &data_, lan_, sizeof(lan_)) == 1;
        return open_;
    }
    ~PlainClient()
    {
        if (open_)
            FreeUPNPUrls(&urls_);
    }
    bool Add(int routerPort, int devicePort)
    {
        std::string ext = std::to_string(routerPort), in = std::to_string(devicePort);
        return UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(), lan_, "bench",
                                   "TCP", nullptr, "0") == 0;
    }
    bool Delete(int routerPort)
    {
        std::string ext = std::to_string(routerPort);
        return UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), "TCP", nullptr) == 0;
    }

private:
    UPNPUrls urls_;
    IGDdatas data_;
    char lan_[64] = {0};
    bool open_ = false;
};

bool PlainFirst()
{
    PlainClient c;
    if (!c.Open())
        return false;
    for (int i = 0; i < kRules; ++i)
        if (!c.Add(kFirstRouterPort + i, kDevicePort + i))
            return false;
    return true;
}

bool PlainMove()
{
    PlainClient c;
    if (!c.Open())
        return false;
    for (int i = 0; i < kRules; ++i)
        if (!c.Delete(kFirstRouterPort + i) || !c.Add(kMovedRouterPort + i, kDevicePort + i))
            return false;
    return true;
}

bool PlainClear()
{
    PlainClient c;
    if (!c.Open())
        return false;
    bool ok = true;
    for (int i = 0; i < kRules; ++i)
        ok = c.Delete(kMovedRouterPort + i) && ok;
    return ok;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Print(const char *what, const std::vector<Run> &lib, const std::vector<Run> &plain)
{
    std::vector<double> l, p;
    for (const auto &r : lib)
        l.push_back(r.ms);
    for (const auto &r : plain)
        p.push_back(r.ms);
    double lm = Median(l), pm = Median(p);
    char ratio[16] = "-";  // nothing to compare with when the plain loop does nothing
    if (pm > 0)
        snprintf(ratio, sizeof(ratio), "%.2f", lm / pm);
    printf("%-26s %10.1f %10.1f %7s %12.2f %12.2f\n", what, lm, pm, ratio,
           static_cast<double>(lib.back().requests) / kRules, static_cast<double>(plain.back().requests) / kRules);
    for (const auto *run : {&lib.back(), &plain.back()}) {
        printf("    %-8s", run == &lib.back() ? "library" : "plain");
        for (const auto &kind : run->byKind)
            printf(" %s=%ld", kind.first.c_str(), kind.second);
        printf("\n");
    }
}

}  // namespace

int main(int argc, char **argv)
{
    int reps = argc > 1 ? atoi(argv[1]) : 5;
    if (reps < 1)
        reps = 1;
    DeviceRoot root;
    std::vector<Run> libFirst, libResave, libMove, plainFirst, plainResave, plainMove;
    for (int rep = 0; rep < reps; ++rep) {
        libFirst.push_back(Measure([] { return LibrarySave(kFirstRouterPort, kRules); }));
        libResave.push_back(Measure([] { return LibrarySave(kFirstRouterPort, kRules); }));
        plainResave.push_back(Run());  // the router holds the set already: no request to send
        libMove.push_back(Measure([] { return LibrarySave(kMovedRouterPort, kRules); }));
        Measure([] { return LibrarySave(0, 0); });
        plainFirst.push_back(Measure(PlainFirst));
        plainMove.push_back(Measure(PlainMove));
        Measure(PlainClear);
    }
    printf("lumoportmap built as %s\n", LUMO_BENCH_BUILD_TYPE);
    printf("%d single-port rules, median of %d runs\n", kRules, reps);
    printf("%-26s %10s %10s %7s %12s %12s\n", "step", "library ms", "plain ms", "ratio", "lib req/rule",
           "plain req/rule");
    Print("first save", libFirst, plainFirst);
    Print("re-save, nothing changed", libResave, plainResave);
    Print("move all to other ports", libMove, plainMove);
    return 0;
}
