// Times VLibDetectRouter on the testbed beside the waits its checks impose by themselves: the
// pings (gateway, then the internet probe twice: the internet check and the DNS check's own),
// traceroute, the UPnP discovery answer window and the wait for the AirPort list. Each wait is
// measured by running that check alone. Run inside the device namespace by bench/detect_bench.sh.
#include "DeviceResolver.hpp"
#include "FarSide.hpp"

#include "lumoplatform/lumoupnp.h"
#include "lumoportmap/NatpmpDetector.h"
#include "lumoportmap/NetworkCheck.h"
#include "lumoportmap/RouterDetect.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// A variable set to an empty string counts as unset and yields the fallback, so the empty() checks
// in main catch both cases.
std::string Env(const char *name, const char *fallback = "")
{
    const char *v = getenv(name);
    return v && *v ? v : fallback;
}

// Wall time on the steady clock: time asleep waiting for an answer counts, and a change of the
// system clock can't distort it.
double Seconds(const std::function<void()> &fn)
{
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Creates the missing parent directories first. For "/a/b/c.txt", dir is "/a/b": i = 2 makes "/a"
// and i = 4 makes "/a/b". The mkdir results are ignored because an existing directory also fails
// there; a directory that is really missing shows up when the stream can't open the file.
bool Write(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::string dir = path.substr(0, path.find_last_of('/'));
    for (size_t i = 1; i <= dir.size(); ++i)
        if (i == dir.size() || dir[i] == '/')
            mkdir(dir.substr(0, i).c_str(), 0755);
    std::ofstream out(path);
    out << text;
    out.close();
    // The stream is closed before it is tested, so an error while flushing counts as a failure
    // too. The chmod sets the exact mode whatever the umask took away.
    return chmod(path.c_str(), mode) == 0 && out;
}

// Write is called for its side effect of making the parent directories. Its empty placeholder must
// go again, because symlink refuses a path that exists.
bool Link(const std::string &target, const std::string &path)
{
    Write(path, "");
    unlink(path.c_str());
    return symlink(target.c_str(), path.c_str()) == 0;
}

int Fail(const char *what)
{
    fprintf(stderr, "detect_bench: %s\n", what);
    return 1;
}

}  // namespace

int main()
{
    const std::string ns = Env("LUMO_BENCH_INTERNET_NS"), far = Env("LUMO_BENCH_INTERNET_IP");
    const std::string stateDir = Env("LUMO_BENCH_STATE_DIR"), iptables = Env("LUMO_BENCH_IPTABLES");
    const std::string ifname = Env("LUMO_BENCH_IF", "eth0"), gateway = Env("LUMO_BENCH_GATEWAY");
    // Text that isn't a number gives 0 from atoi and is raised to 1, as the median below needs at
    // least one run.
    const int rounds = std::max(1, atoi(Env("LUMO_BENCH_ROUNDS", "3").c_str()));
    if (ns.empty() || far.empty() || iptables.empty() || gateway.empty())
        return Fail("LUMO_BENCH_INTERNET_NS, _INTERNET_IP, _IPTABLES and _GATEWAY must be set");

    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/lumo-detect-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return Fail("mkdtemp failed");
    const std::string root = tmpl;
    setenv("LUMO_PF_ROOT", root.c_str(), 1);
    setenv("LUMO_PF_LOG_FILE", (root + "/bench.log").c_str(), 1);
    // The chain stops at the first step that fails. The name server is the far address that FarDns
    // is given below, and the resolver options limit a lookup to one try of one second.
    bool ok = mkdir((root + "/tmp").c_str(), 01777) == 0 && Link("/proc", root + "/proc") && Link(iptables, root + "/sbin/iptables") &&
              Link("/bin/ping", root + "/bin/ping") && Link("/usr/bin/traceroute.db", root + "/bin/traceroute") &&
              Link("/usr/bin/wget", root + "/usr/bin/wget") &&
              Write(root + "/sbin/modprobe", "#!/bin/sh\nexit 0\n", 0755) &&  // the host's kernel is left alone
              Write(root + "/usr/lumo/etc.defaults/iptables_modules_list", "KERNEL_MODULES_CORE=\"\"\n") &&
              Write(root + "/etc/resolv.conf", "nameserver " + far + "\noptions timeout:1 attempts:1\n") &&
              Write(root + "/etc/hosts", "127.0.0.1 localhost\n") &&
              Write(root + "/etc/portforward/settings.conf",
                    "test_wan_ip=\"" + far + "\"\nwan_fqdn=\"dl.lumobench.test,checkip.lumobench.test,portcheck.lumobench.test\"\n"
                    "external_ip_server=\"http://checkip.lumobench.test:8081/ip\"\n"
                    "routerdb_url=\"http://dl.lumobench.test:8081\"\n");
    if (!ok)
        return Fail("cannot lay out the temporary root");

    // The discovery answer window, and the router's identity for the database served below.
    LUMO_UPnP_t upnp;
    memset(&upnp, 0, sizeof(upnp));
    int upnpRet = -1;
    // Discovery runs once, here, because its answer names the database section; the time is kept
    // for the table of waits.
    double discovery = Seconds([&] { upnpRet = LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, ifname.c_str(), &upnp); });
    if (upnpRet < 0)
        return Fail("no UPnP gateway answers");
    // The section header joins brand, model and version with slashes: "A", "B" and "1" give
    // "[A/B/1]". The text is copied into db, so upnp can be cleaned up right after.
    std::string db = std::string("[") + upnp.model.szBrand + "/" + upnp.model.szModel + "/" + upnp.model.szVersion +
                     "]\nsupport=\"yes\"\nsupport_change_port=\"yes\"\nmax=\"64\"\n";
    LUMOUpnpCleanup(&upnp);

    lumoit::FarDns dns(ns, stateDir, "lumobench.test", far);
    // The port must match the one in the URLs written to settings.conf above.
    lumoit::FarHttp http(ns, far, 8081);
    http.Serve("/router_upnp.db", db);
    std::string why;
    if (!dns.Start(why) || !http.Start(why))
        return Fail(why.c_str());

    // Carries the report from the callback to the read loop. Nothing reads until
    // WithDeviceResolver has returned, so the whole report must fit in the pipe's buffer; at 58
    // bytes a line it takes about a thousand rounds to fill Linux's default 64 KiB.
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return Fail("pipe failed");
    int status = lumoit::WithDeviceResolver(root, pipeFds[1], [&](int fd) {
        std::vector<std::pair<std::string, double>> waits;
        waits.emplace_back("ping of the gateway", Seconds([&] { pingHost(gateway.c_str()); }));
        // Measured once and entered twice: a ping of 0.5 s adds 1.0 s to the sum.
        double probe = Seconds([&] { pingHost(far.c_str()); });
        waits.emplace_back("ping of the internet probe (internet check)", probe);
        waits.emplace_back("ping of the internet probe (DNS check)", probe);
        LUMO_LIBLUMOPORTMAP_DETECT_WARN warn;
        waits.emplace_back("traceroute, 3 hops", Seconds([&] { checkHopLan2Wan(warn, 3); }));
        waits.emplace_back("UPnP discovery answer window", discovery);
        // The detector lives inside the lambda, so the time covers its construction, Start and its
        // destruction.
        waits.emplace_back("AirPort list wait (NAT-PMP detector)", Seconds([&] {
                               NatpmpDetector detector;
                               detector.Start(gateway.c_str());
                           }));
        double sum = 0;
        for (const auto &w : waits)
            sum += w.second;
        std::vector<double> runs;
        int failures = 0;
        for (int i = 0; i < rounds; ++i) {
            LUMO_ROUTER_DETECT_RESULT result;
            int ret = -1;
            runs.push_back(Seconds([&] { ret = VLibDetectRouter(&result, nullptr, nullptr, true); }));
            // A failed run keeps its place in the timings, but a single one is enough to make the
            // callback return 1.
            failures += ret != 0 || result.supportUpnp != LUMO_ROUTER_SUPPORT_YES;
        }
        // Sorted as a copy, so the report can list the runs in the order they happened.
        std::vector<double> sorted = runs;
        std::sort(sorted.begin(), sorted.end());
        // With 3 rounds this is index 1, the true middle; with 4 it is index 2, the slower of the
        // two middle runs.
        double median = sorted[sorted.size() / 2];
        std::string report;
        char line[256];
        snprintf(line, sizeof(line), "%-48s %8s\n", "wait imposed by the checks", "seconds");
        report += line;
        for (const auto &w : waits) {
            snprintf(line, sizeof(line), "%-48s %8.3f\n", w.first.c_str(), w.second);
            report += line;
        }
        snprintf(line, sizeof(line), "%-48s %8.3f\n", "sum of the waits", sum);
        report += line;
        for (size_t i = 0; i < runs.size(); ++i) {
            // The fixed text takes 21 characters and the number 27, which lines up with the
            // 48-character column of the other rows.
            snprintf(line, sizeof(line), "VLibDetectRouter run %-27zu %8.3f\n", i + 1, runs[i]);
            report += line;
        }
        // Waits of 6.0 s and a median of 6.6 s give a ratio of 1.10; below 1 the waits must have
        // overlapped. The goal is only printed and has no effect on the exit status.
        snprintf(line, sizeof(line), "%-48s %8.3f\n%-48s %8.3f (goal <= 1.20)\n", "VLibDetectRouter median", median,
                 "ratio median / sum", median / sum);
        report += line;
        if (failures)
            report += "WARNING: " + std::to_string(failures) + " run(s) did not find the UPnP router\n";
        // The comparison and the failure count are joined before the ?: applies, so a short write
        // gives 1 just as a failed run does.
        return write(fd, report.data(), report.size()) == static_cast<ssize_t>(report.size()) && failures == 0 ? 0 : 1;
    });
    // read reports end of file only once no write end is open, so keeping this one would block the
    // loop below for good.
    close(pipeFds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof(buf))) > 0)
        fwrite(buf, 1, static_cast<size_t>(n), stdout);
    close(pipeFds[0]);
    std::string cleanup = root;
    // Tested for presence alone, unlike the variables read through Env: even an empty value keeps
    // the root and its bench.log.
    if (getenv("LUMO_BENCH_KEEP_ROOT") == nullptr) {
        char *argv[] = {const_cast<char *>("/bin/rm"), const_cast<char *>("-rf"), const_cast<char *>("--"),
                        const_cast<char *>(cleanup.c_str()), nullptr};
        if (fork() == 0) {
            execv(argv[0], argv);
            // Reached only if execv fails. _exit keeps the child from running main's destructors
            // or flushing its copy of the buffered report a second time.
            _exit(127);
        }
    }
    return status;
}
