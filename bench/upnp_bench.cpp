// Costs of the UPnP client on the testbed, run inside the device namespace:
//   - LUMOUpnpInit2 by a first SSDP discovery, with the URL that discovery remembered, and with
//     the description URL of the setting upnp_igd_url;
//   - 50 mappings added and deleted by plain miniupnpc calls in one process (the baseline),
//     the same through the library's client, and through the UPnP port-mapping protocol object
//     (which also checks each add landed), each with the requests it sent per mapping.
// Environment: LUMO_BENCH_IGD_URL (description URL), LUMO_BENCH_IF (gateway interface),
// LUMO_BENCH_IPTABLES (the device's iptables, for the discovery opening of the protocol's init).
#include "lumoplatform/lumoupnp.h"
#include "lumoportmap/RouterPortMapProtocol.h"

#include <benchmark/benchmark.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kMappings = 50;
const int kFirstPort = 40000;

std::string EnvOr(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return v && *v ? v : fallback;
}

const std::string &IgdUrl()
{
    static const std::string url = EnvOr("LUMO_BENCH_IGD_URL", "http://192.168.77.1:5000/rootDesc.xml");
    return url;
}

const std::string &IfName()
{
    static const std::string name = EnvOr("LUMO_BENCH_IF", "eth0");
    return name;
}

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// A temporary root whose /proc is the namespace's own, with or without the cached URL.
class BenchRoot {
public:
    explicit BenchRoot(bool withUrl)
    {
        char tmpl[] = "/tmp/lumo-bench-XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "";
        mkdir((dir_ + "/etc").c_str(), 0755);
        mkdir((dir_ + "/etc/portforward").c_str(), 0755);
        if (symlink("/proc", (dir_ + "/proc").c_str()) != 0)
            perror("symlink");
        std::ofstream settings(dir_ + "/etc/portforward/settings.conf");
        if (withUrl)
            settings << "upnp_igd_url=\"" << IgdUrl() << "\"\n";
        setenv("LUMO_PF_ROOT", dir_.c_str(), 1);
    }
    // What the client remembers of the gateway between inits.
    void Forget() { unlink((dir_ + "/var/lib/portforward/upnp_gateways.conf").c_str()); }
    // The discovery opening of the protocol's init with the namespace's real iptables and no
    // kernel modules (those belong to the host). Without it the opening fails, logged, and
    // init goes on with the cached URL.
    void WithFirewall()
    {
        const char *iptables = getenv("LUMO_BENCH_IPTABLES");
        if (iptables == nullptr || *iptables == '\0')
            return;
        for (const char *d : {"/sbin", "/usr", "/usr/lumo", "/usr/lumo/etc.defaults"})
            mkdir((dir_ + d).c_str(), 0755);
        if (symlink(iptables, (dir_ + "/sbin/iptables").c_str()) != 0)
            perror("symlink");
        std::ofstream(dir_ + "/usr/lumo/etc.defaults/iptables_modules_list")
            << "KERNEL_MODULES_CORE=\"\"\nKERNEL_MODULES_COMMON=\"\"\n";
    }
    ~BenchRoot()
    {
        unsetenv("LUMO_PF_ROOT");
        if (!dir_.empty())
            nftw(dir_.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
    }

private:
    std::string dir_;
};

void InitOnce(benchmark::State &state)
{
    LUMO_UPnP_t upnp;
    memset(&upnp, 0, sizeof(upnp));
    if (LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, IfName().c_str(), &upnp) != 0)
        state.SkipWithError("LUMOUpnpInit2 failed");
    LUMOUpnpCleanup(&upnp);
}

// Every iteration forgets the remembered URL: a discovery as after a reboot or a new router.
void BM_UpnpInit2_FirstDiscovery(benchmark::State &state)
{
    BenchRoot root(false);
    for (auto _ : state) {
        state.PauseTiming();
        root.Forget();
        state.ResumeTiming();
        InitOnce(state);
    }
}
BENCHMARK(BM_UpnpInit2_FirstDiscovery)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// One discovery before the timed loop; every init then starts from the URL it remembered.
void BM_UpnpInit2_RememberedUrl(benchmark::State &state)
{
    BenchRoot root(false);
    InitOnce(state);
    for (auto _ : state)
        InitOnce(state);
}
BENCHMARK(BM_UpnpInit2_RememberedUrl)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpnpInit2_SettingUrl(benchmark::State &state)
{
    BenchRoot root(true);
    for (auto _ : state)
        InitOnce(state);
}
BENCHMARK(BM_UpnpInit2_SettingUrl)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// The UPnP protocol object's init() and clean() with the description URL known, the discovery
// opening's firewall ready as on a device: with the URL known no search is made, so nothing is
// opened. From the setting, and from the URL one discovery remembered.
void ProtocolInitOnce(benchmark::State &state)
{
    RouterPortMapProtocolUpnp upnp(nullptr);
    if (upnp.init() != 0)
        state.SkipWithError("RouterPortMapProtocolUpnp::init failed");
    upnp.clean();
}

void BM_ProtocolUpnp_Init_SettingUrl(benchmark::State &state)
{
    BenchRoot root(true);
    root.WithFirewall();
    for (auto _ : state)
        ProtocolInitOnce(state);
}
BENCHMARK(BM_ProtocolUpnp_Init_SettingUrl)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProtocolUpnp_Init_RememberedUrl(benchmark::State &state)
{
    BenchRoot root(false);
    root.WithFirewall();
    InitOnce(state);
    for (auto _ : state)
        ProtocolInitOnce(state);
}
BENCHMARK(BM_ProtocolUpnp_Init_RememberedUrl)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// Requests sent to the router per mapping (one add and one delete each).
void CountRequests(benchmark::State &state, double requests)
{
    state.counters["requests/mapping"] = requests / (kMappings * static_cast<double>(state.iterations()));
}

// The gateway as plain miniupnpc finds it from the URL, outside the timed loop.
struct PlainGateway {
    UPNPUrls urls;
    IGDdatas data;
    char lan[64] = {0};
    bool ok = false;
    PlainGateway()
    {
        memset(&urls, 0, sizeof(urls));
        memset(&data, 0, sizeof(data));
        ok = UPNP_GetIGDFromUrl(IgdUrl().c_str(), &urls, &data, lan, sizeof(lan)) == 1;
    }
    ~PlainGateway() { FreeUPNPUrls(&urls); }
};

void BM_Miniupnpc_AddDelete50(benchmark::State &state)
{
    PlainGateway gw;
    if (!gw.ok) {
        state.SkipWithError("UPNP_GetIGDFromUrl failed");
        return;
    }
    const char *ctl = gw.urls.controlURL, *st = gw.data.first.servicetype;
    for (auto _ : state) {
        for (int i = 0; i < kMappings; ++i) {
            std::string port = std::to_string(kFirstPort + i);
            if (UPNP_AddPortMapping(ctl, st, port.c_str(), port.c_str(), gw.lan, "bench", "TCP", nullptr, "3600") != 0)
                state.SkipWithError("UPNP_AddPortMapping failed");
        }
        for (int i = 0; i < kMappings; ++i) {
            std::string port = std::to_string(kFirstPort + i);
            if (UPNP_DeletePortMapping(ctl, st, port.c_str(), "TCP", nullptr) != 0)
                state.SkipWithError("UPNP_DeletePortMapping failed");
        }
    }
    CountRequests(state, 2.0 * kMappings * static_cast<double>(state.iterations()));
    state.counters["mappings/s"] = benchmark::Counter(2.0 * kMappings * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Miniupnpc_AddDelete50)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LumoClient_AddDelete50(benchmark::State &state)
{
    BenchRoot root(true);
    LUMO_UPnP_t upnp;
    memset(&upnp, 0, sizeof(upnp));
    if (LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, IfName().c_str(), &upnp) != 0) {
        state.SkipWithError("LUMOUpnpInit2 failed");
        return;
    }
    int before = LUMOUpnpRequestCount(&upnp);
    for (auto _ : state) {
        for (int i = 0; i < kMappings; ++i)
            if (LUMOUpnpPortMappingAdd(upnp.szLanAddr, kFirstPort + i, kFirstPort + i, "tcp", &upnp) != 0)
                state.SkipWithError("LUMOUpnpPortMappingAdd failed");
        for (int i = 0; i < kMappings; ++i)
            if (LUMOUpnpPortMappingDelete(upnp.szLanAddr, kFirstPort + i, "tcp", &upnp) != 0)
                state.SkipWithError("LUMOUpnpPortMappingDelete failed");
    }
    CountRequests(state, LUMOUpnpRequestCount(&upnp) - before);
    state.counters["mappings/s"] = benchmark::Counter(2.0 * kMappings * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
    LUMOUpnpCleanup(&upnp);
}
BENCHMARK(BM_LumoClient_AddDelete50)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the rule save pays per mapping: AddRandomPort (asked port free, so one add and its
// check) and DeleteChangePort, with the object set up once outside the timed loop.
void BM_ProtocolUpnp_AddDelete50(benchmark::State &state)
{
    BenchRoot root(true);
    root.WithFirewall();
    RouterPortMapProtocolUpnp upnp(nullptr);
    if (upnp.init() != 0) {
        state.SkipWithError("RouterPortMapProtocolUpnp::init failed");
        return;
    }
    int before = LUMOUpnpRequestCount(&upnp.upnp);
    for (auto _ : state) {
        for (int i = 0; i < kMappings; ++i) {
            LUMO_ROUTER_PORT_ADD_STATUS status = LUMO_ROUTER_PORT_ADD_NONE;
            if (upnp.AddRandomPort(kFirstPort + i, kFirstPort + i, LUMO_PORTMAP_PROTOCOL_TCP, status) != 0 ||
                status != LUMO_ROUTER_PORT_ADD_SAME_PORT)
                state.SkipWithError("AddRandomPort did not map the asked port");
        }
        for (int i = 0; i < kMappings; ++i)
            if (upnp.DeleteChangePort(kFirstPort + i, kFirstPort + i, LUMO_PORTMAP_PROTOCOL_TCP) != 0)
                state.SkipWithError("DeleteChangePort failed");
    }
    CountRequests(state, LUMOUpnpRequestCount(&upnp.upnp) - before);
    state.counters["mappings/s"] = benchmark::Counter(2.0 * kMappings * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
    upnp.clean();
}
BENCHMARK(BM_ProtocolUpnp_AddDelete50)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Console output as usual, plus the ratios between pairs of benchmarks at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal: the runner's output is often kept in a log.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                realMs_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        Ratio("LUMOUpnpInit2 first discovery / remembered URL", "BM_UpnpInit2_FirstDiscovery/iterations:10/real_time",
              "BM_UpnpInit2_RememberedUrl/iterations:50/real_time");
        Ratio("50 adds+deletes, library client / plain miniupnpc", "BM_LumoClient_AddDelete50/iterations:5/real_time",
              "BM_Miniupnpc_AddDelete50/iterations:5/real_time");
        Ratio("50 adds+deletes, UPnP protocol object / plain miniupnpc",
              "BM_ProtocolUpnp_AddDelete50/iterations:5/real_time", "BM_Miniupnpc_AddDelete50/iterations:5/real_time");
    }

private:
    void Ratio(const char *what, const std::string &a, const std::string &b)
    {
        auto ia = realMs_.find(a), ib = realMs_.find(b);
        if (ia == realMs_.end() || ib == realMs_.end() || ib->second <= 0) {
            printf("ratio %s: not measured\n", what);
            return;
        }
        printf("ratio %s: %.3f ms / %.3f ms = %.2f\n", what, ia->second, ib->second, ia->second / ib->second);
    }
    std::map<std::string, double> realMs_;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("lumoportmap build type", LUMO_BENCH_BUILD_TYPE);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
