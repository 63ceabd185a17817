// A one-rule save (VLibSaveRules) against a scripted gateway on loopback that takes 50 ms per
// answer, once with an empty table and once with 100 mappings of other hosts: the save's cost
// must follow what it changes, not the size of the router's table. Prints the time and the
// requests of each save and the ratio of the two. Needs no root and no testbed.
// Usage: lumo_slow_router_bench [repetitions]   (median of the repetitions, default 5)
#include "FakeIgd.hpp"

#include "lumoportmap/SaveRules.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int kAnswerMs = 50;
const int kForeign = 100;
const char *const kOther = "192.168.1.50";

using lumoit::FakeIgd;
using lumoit::SoapAnswer;
using lumoit::SoapRequest;

// A refusal carrying only a UPnP error code; the callers below use 713, 714 and 718.
SoapAnswer Error(int code)
{
    SoapAnswer a;
    a.errorCode = code;
    return a;
}

// A mapping table answered as miniupnpd answers it (718 for another client's port), each answer
// after kAnswerMs.
class SlowTable {
public:
    // ext and proto together are the key that Answer looks up; client decides who may replace the
    // row.
    struct Row {
        int ext;
        std::string proto;
        int in;
        std::string client;
    };
    // Fills the table directly, without the delay and without looking for a row with the same key,
    // so the caller must pass distinct ones.
    void Put(const Row &row)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rows_.push_back(row);
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rows_.clear();
    }
    SoapAnswer Answer(const SoapRequest &r)
    {
        // The sleep comes before the lock. Requests handled at the same time then wait side by
        // side, about 50 ms for two, where sleeping under the lock would make them queue for 100
        // ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(kAnswerMs));
        std::lock_guard<std::mutex> lock(mutex_);
        int ext = atoi(r.Arg("NewExternalPort").c_str());
        std::string proto = r.Arg("NewProtocol");
        // The protocol must match exactly, case included: "tcp" would not find a row stored as
        // "TCP".
        auto at = std::find_if(rows_.begin(), rows_.end(),
                               [&](const Row &row) { return row.ext == ext && row.proto == proto; });
        // A free key appends a row, a key held by the same client is overwritten in place and
        // keeps its index, and a key held by another client is refused.
        if (r.action == "AddPortMapping") {
            Row row{ext, proto, atoi(r.Arg("NewInternalPort").c_str()), r.Arg("NewInternalClient")};
            if (at != rows_.end() && at->client != row.client)
                return Error(718);
            if (at != rows_.end())
                *at = row;
            else
                rows_.push_back(row);
            return SoapAnswer();
        }
        if (r.action == "DeletePortMapping") {
            if (at == rows_.end())
                return Error(714);
            // Later rows move down by one, so an index read before a delete may name another row
            // after it.
            rows_.erase(at);
            return SoapAnswer();
        }
        // The caller already named the port and protocol, so the entry leaves them out.
        if (r.action == "GetSpecificPortMappingEntry")
            return at == rows_.end() ? Error(714) : Entry(*at, false);
        if (r.action == "GetGenericPortMappingEntry") {
            // A full walk of 100 rows takes 101 requests, indexes 0 to 99 and then the 713 that
            // ends it: over 5 s at 50 ms each. A negative index becomes a huge size_t and gets 713
            // as well.
            size_t index = static_cast<size_t>(atoi(r.Arg("NewPortMappingIndex").c_str()));
            return index < rows_.size() ? Entry(rows_[index], true) : Error(713);
        }
        // Any other action succeeds with no values.
        return SoapAnswer();
    }

private:
    static SoapAnswer Entry(const Row &row, bool withKey)
    {
        SoapAnswer a;
        if (withKey) {
            a.values.emplace_back("NewExternalPort", std::to_string(row.ext));
            a.values.emplace_back("NewProtocol", row.proto);
        }
        a.values.emplace_back("NewInternalPort", std::to_string(row.in));
        a.values.emplace_back("NewInternalClient", row.client);
        a.values.emplace_back("NewEnabled", "1");
        a.values.emplace_back("NewPortMappingDescription", "x");
        // A lease of 0 is a mapping that doesn't expire.
        a.values.emplace_back("NewLeaseDuration", "0");
        return a;
    }
    // Guards rows_, which the benchmark fills and clears while the gateway's handler reads and
    // changes it.
    std::mutex mutex_;
    std::vector<Row> rows_;
};

void WriteText(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    // The temporary stream is destroyed at the end of this statement, so the text is on file
    // before the chmod. The parent directory must exist already.
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// Callback for nftw. A nonzero result from remove would stop the walk.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// A device root whose default route leaves through lo toward the scripted gateway, a UPnP
// router in router.conf and a systemd whose systemctl says yes (the rule daemon runs, the relay
// daemon does not).
class DeviceRoot {
public:
    explicit DeviceRoot(const std::string &igdUrl)
    {
        char tmpl[] = "/tmp/lumo-slow-router-bench-XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "";
        // Parents stand before their children, as mkdir makes one level at a time.
        for (const char *d : {"/etc", "/etc/portforward", "/bin", "/proc", "/proc/net", "/run", "/run/systemd",
                              "/run/systemd/system", "/tmp", "/var", "/var/lib", "/var/lib/portforward", "/var/run"})
            mkdir((dir_ + d).c_str(), 0755);
        WriteText(dir_ + "/proc/net/route",
                  "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
                  "lo\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
        // "$*" joins the arguments, so only exactly "is-active lumorelayd" exits with 3; an extra
        // option such as --quiet would get 0.
        WriteText(dir_ + "/bin/systemctl", "#!/bin/sh\n[ \"$*\" = \"is-active lumorelayd\" ] && exit 3\nexit 0\n", 0755);
        WriteText(dir_ + "/etc/portforward/settings.conf", "upnp_igd_url=\"" + igdUrl + "\"\n");
        // The section name is the gateway address of the route above and the one SaveOneRule
        // passes. Brand, model and version here must also match the section of router_upnp.db
        // below.
        WriteText(dir_ + "/etc/portforward/router.conf",
                  "[127.0.0.1]\nbrand=\"Scripted\"\nmodel=\"slow\"\nversion=\"1\"\nsupport_router_upnp=\"yes\"\n"
                  "support_router_natpmp=\"no\"\nsupport_change_port=\"yes\"\n");
        WriteText(dir_ + "/var/lib/portforward/router_upnp.db", "[Scripted/slow/1]\nmax=\"128\"\n");
        // The environment belongs to the whole process, so only one DeviceRoot may exist at a
        // time.
        setenv("LUMO_PF_ROOT", dir_.c_str(), 1);
    }
    ~DeviceRoot()
    {
        unsetenv("LUMO_PF_ROOT");
        // FTW_DEPTH visits a directory's contents before the directory, which remove needs to find
        // empty; FTW_PHYS keeps the walk from following symlinks.
        if (!dir_.empty())
            nftw(dir_.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
    }
    // A copy would delete the same directory a second time.
    DeviceRoot(const DeviceRoot &) = delete;
    DeviceRoot &operator=(const DeviceRoot &) = delete;

private:
    std::string dir_;
};

// Without the rule it saves a list of zero entries, which is how MeasureSave goes back to no rule.
bool SaveOneRule(bool withRule)
{
    LUMO_ROUTER_RULE rule;
    memset(&rule, 0, sizeof(rule));
    rule.blEnable = true;
    snprintf(rule.szProtocol, sizeof(rule.szProtocol), "tcp");
    snprintf(rule.szHoskPorts, sizeof(rule.szHoskPorts), "8080");
    snprintf(rule.szRouterPorts, sizeof(rule.szRouterPorts), "18080");
    return VLibSaveRules("127.0.0.1", withRule ? 1 : 0, withRule ? &rule : nullptr, nullptr, true, nullptr, nullptr,
                         nullptr) == 0;
}

// ms is the median over the repetitions, while requests and byAction describe the last one alone.
struct Run {
    double ms = 0;
    size_t requests = 0;
    std::map<std::string, int> byAction;
};

// One first save of the rule onto a table holding `foreign` other hosts' mappings.
Run MeasureSave(int foreign, int reps)
{
    // The order of table, igd and root matters: the gateway's handler refers to table, and root
    // needs the gateway's URL. Destruction runs in reverse, so table outlives the handler.
    SlowTable table;
    FakeIgd igd([&table](const SoapRequest &r) { return table.Answer(r); });
    if (!igd.Ok()) {
        fprintf(stderr, "slow_router_bench: the scripted gateway did not start\n");
        exit(1);
    }
    DeviceRoot root(igd.DescriptionUrl());
    std::vector<double> times;
    Run last;
    for (int rep = 0; rep < reps; ++rep) {
        table.Clear();
        // The ports run from 20000 up, to 20099 for 100 rows, and never reach the rule's 18080.
        // The foreign rows make the table longer without causing a conflict.
        for (int i = 0; i < foreign; ++i)
            table.Put({20000 + i, "TCP", 80, kOther});
        // The gateway's request list keeps growing across repetitions. If it holds 12 before the
        // save and 15 after, the save sent 3, at indexes 12 to 14.
        size_t before = igd.Requests().size();
        auto start = std::chrono::steady_clock::now();
        bool ok = SaveOneRule(true);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        std::vector<SoapRequest> requests = igd.Requests();
        if (!ok) {
            fprintf(stderr, "slow_router_bench: the save failed\n");
            exit(1);
        }
        last = Run();
        for (size_t i = before; i < requests.size(); ++i)
            ++last.byAction[requests[i].action];
        last.requests = requests.size() - before;
        // Its requests fall before the next repetition takes its starting count, so they are never
        // charged to a save.
        SaveOneRule(false);  // back to no rule, outside the timing
    }
    std::sort(times.begin(), times.end());
    last.ms = times[times.size() / 2];
    return last;
}

void Print(const char *what, const Run &run)
{
    printf("%-34s %10.1f %9zu   ", what, run.ms, run.requests);
    for (const auto &kv : run.byAction)
        printf(" %s=%d", kv.first.c_str(), kv.second);
    printf("\n");
}

}  // namespace

int main(int argc, char **argv)
{
    int reps = argc > 1 ? atoi(argv[1]) : 5;
    // Also covers an argument that isn't a number, which atoi turns into 0; MeasureSave needs at
    // least one time to take a median.
    if (reps < 1)
        reps = 1;
    // One after the other: the first call has removed its root and unset LUMO_PF_ROOT before the
    // second sets its own.
    Run empty = MeasureSave(0, reps);
    Run full = MeasureSave(kForeign, reps);
    printf("lumoportmap built as %s\n", LUMO_BENCH_BUILD_TYPE);
    printf("one-rule save, gateway answering in %d ms, median of %d runs\n", kAnswerMs, reps);
    printf("%-34s %10s %9s   %s\n", "router table", "save ms", "requests", "requests by action");
    Print("empty", empty);
    Print("100 mappings of other hosts", full);
    // Near 1 means the cost doesn't grow with the table. If a save of 10 requests, at least 500
    // ms, also walked the 100 foreign rows, it would take over 5 s more and push the ratio towards
    // 11.
    printf("ratio 100 foreign / empty: %.2f (requests %zu / %zu)\n", full.ms / empty.ms, full.requests,
           empty.requests);
    return 0;
}
