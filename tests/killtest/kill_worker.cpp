// Worker and checker of the kill test (kill_test.sh): writers that rewrite the rule file,
// router.conf or the running-task registry in a loop, alternating between two known contents,
// and a checker that every file holds one of them whole and reads back.
//   lumo_kill_worker rules|routerconf|registry   write until killed
//   lumo_kill_worker check [--loop FAILFILE]     check once (exit status), or until killed
#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumopfconf.h"
#include "lumoportmap/OperationRules.h"
#include "lumoportmap/RouterConfReader.h"
#include "lumoportmap/RouterConfWriter.h"
#include "lumoportmap/RouterRuleConfWriter.h"
#include "lumoportmap/RuleConf.h"
#include "lumoportmap/RunningTask.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Both sides share one set of known contents. A writer mode calls its store function endlessly
// with a growing counter, whose parity picks the content or, for the registry, set or clear. Check
// mode runs the rule, router.conf and registry checkers in that order and stops at the first
// complaint. The first two read the raw file for broken lines, then read it again through the
// library and compare it with what the writers store. Checkers return 0 for good and 1 for bad,
// with the reason in the caller's string.
const char kGateway[] = "192.168.77.1";

// The lists run in parallel: entry i of both makes rule i + 1, so they must have equal length.
struct RuleVariant {
    std::vector<std::string> hosk, router;
};

// The two contents of the rule file: three rules, or five.
const RuleVariant kRuleVariants[2] = {
    {{"80", "443-445", "8080, 8082"}, {"8080", "1443-1445", "18080, 18082"}},
    {{"21", "22", "5000-5010", "6000", "7000, 7002-7003"}, {"2121", "2222", "15000-15010", "16000", "17000, 17002-17003"}},
};

bool WriteRules(int v)
{
    RouterRuleConfWriter writer;
    const RuleVariant &rv = kRuleVariants[v];
    // A refused rule returns before Sync, so a partial set is never submitted.
    for (size_t i = 0; i < rv.hosk.size(); ++i)
        if (!writer.AddRule(static_cast<int>(i + 1), true, rv.router[i], rv.hosk[i], "tcp", "svc", "service"))
            return false;
    return writer.Sync();
}

bool WriteRouterConf(int v)
{
    RouterConfWriter writer(false);
    // Every field changes with v: 0 gives BrandA, ModelA, A and 10; 1 gives BrandB, ModelB, B and
    // 20. CheckRouterConf repeats these values literally, so change both together.
    const char *tag = v ? "B" : "A";
    return writer.SetBrandModelVersion(std::string("Brand") + tag, std::string("Model") + tag, tag) &&
           writer.SetMaxRule(v ? 20 : 10) && writer.Sync(LUMO_PF_ROUTER_CONF);
}

void UpdateRegistry(int i)
{
    const PF_RUNNING_TASK tasks[] = {PF_RUNNING_TASK_SAVE_RULE, PF_RUNNING_TASK_TEST_RULE,
                                     PF_RUNNING_TASK_ROUTER_DETECT, PF_RUNNING_TASK_COMPATIBILITY_TEST};
    // Each task is set, then cleared: i = 0 sets the first, 1 clears it, 2 sets the second, and
    // the cycle restarts at 8.
    PF_RUNNING_TASK task = tasks[(i / 2) % 4];
    if (i % 2 == 0)
        SetRunningTask(task);
    else
        ClearRunningTask(task);
}

// Always returns 1, so a checker can return it directly; WholeOrMissing negates it to get false.
int Fail(std::string &why, const std::string &what)
{
    why = what;
    return 1;
}

// The file as a whole: missing (never written yet) or a section file without a stray line.
bool WholeOrMissing(const char *path, bool &present, std::string &why)
{
    lumo::SectionFileData data;
    lumo::ReadResult r = lumo::ReadSectionFile(path, data);
    present = r == lumo::ReadResult::Ok;
    if (r != lumo::ReadResult::Ok && r != lumo::ReadResult::Missing)
        return !Fail(why, std::string(path) + " cannot be read");
    if (data.dropped != 0)
        return !Fail(why, std::string(path) + " holds a broken line");
    return true;
}

int CheckRules(std::string &why)
{
    bool present = false;
    if (!WholeOrMissing(LUMO_PF_RULE_CONF, present, why))
        return 1;
    if (!present)
        return 0;
    LUMO_ROUTER_RULE *rules = nullptr;
    int n = -1;
    if (VLibGetRulesArrFromRuleConf(&n, &rules, nullptr, false, nullptr) != 0)
        return Fail(why, "rule file reader failed");
    // Starts as a failure and is cleared by a match. The text stays in why even then, so why means
    // something only with a non-zero result.
    int result = Fail(why, "rule file holds " + std::to_string(n) + " rules of neither content");
    for (const RuleVariant &rv : kRuleVariants) {
        // Comparing the counts first keeps i inside both lists of the variant.
        bool same = n == static_cast<int>(rv.hosk.size());
        for (int i = 0; same && i < n; ++i)
            same = rv.hosk[i] == rules[i].szHoskPorts && rv.router[i] == rules[i].szRouterPorts;
        if (same)
            result = 0;
    }
    VLibFreeRulesArr(rules);
    return result;
}

int CheckRouterConf(std::string &why)
{
    bool present = false;
    if (!WholeOrMissing(LUMO_PF_ROUTER_CONF, present, why))
        return 1;
    if (!present)
        return 0;
    RouterConfReader reader(kGateway);
    std::string brand, model, version;
    int max = -1;
    if (!reader.GetBrand(brand) || !reader.GetModel(model) || !reader.GetVersion(version) || !reader.GetMaxRule(max))
        return Fail(why, "router.conf reader failed");
    // BrandA with a maximum of 20 fits neither content. The message names only brand and model, so
    // it can look consistent when version or maximum is what differs.
    bool a = brand == "BrandA" && model == "ModelA" && version == "A" && max == 10;
    bool b = brand == "BrandB" && model == "ModelB" && version == "B" && max == 20;
    return a || b ? 0 : Fail(why, "router.conf holds a mixed section: " + brand + "/" + model);
}

int CheckRegistry(std::string &why)
{
    bool present = false;
    if (!WholeOrMissing(LUMO_PF_RUNNING_TASK_FILE, present, why))
        return 1;
    lumo::SectionFileData data;
    lumo::ReadSectionFile(LUMO_PF_RUNNING_TASK_FILE, data);
    for (const auto &kv : data.globals) {
        bool known = kv.first == SZ_TASK_SAVE_RULE || kv.first == SZ_TASK_TEST_RULE ||
                     kv.first == SZ_TASK_ROUTER_DETECT || kv.first == SZ_TASK_COMPATIBILITY_TEST;
        // The empty test is needed because find_first_not_of finds nothing in an empty string,
        // which would pass as digits.
        if (!known || kv.second.empty() || kv.second.find_first_not_of("0123456789") != std::string::npos)
            return Fail(why, "registry holds " + kv.first + "=" + kv.second);
    }
    LUMO_LIBLUMOPORTMAP_TASK task;
    // Also asked when the file is missing, so the query must succeed then too.
    return VLibGetLibLumoPortMapRunningTask(&task) == 0 ? 0 : Fail(why, "registry query failed");
}

int CheckAll(std::string &why) { return CheckRules(why) || CheckRouterConf(why) || CheckRegistry(why); }

}  // namespace

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;
    std::string mode = argv[1];
    if (mode == "check") {
        // Without exactly these four arguments the check runs once, so argv[3] is read only when
        // it exists.
        bool loop = argc == 4 && strcmp(argv[2], "--loop") == 0;
        for (long checks = 1;; ++checks) {
            std::string why;
            if (CheckAll(why) != 0) {
                fprintf(stderr, "check failed: %s\n", why.c_str());
                if (loop) {
                    FILE *f = fopen(argv[3], "a");
                    if (f) {
                        fprintf(f, "%s\n", why.c_str());
                        fclose(f);
                    }
                }
                return 1;
            }
            if (!loop)
                return 0;
            // Holds only the latest multiple of 100: after 250 good checks the file says 200.
            if (checks % 100 == 0) {
                FILE *f = fopen((std::string(argv[3]) + ".count").c_str(), "w");
                if (f) {
                    fprintf(f, "%ld\n", checks);
                    fclose(f);
                }
            }
        }
    }
    // Store results are ignored, so a failed write doesn't end the loop; an unknown mode exits
    // with 2 on the first pass.
    for (int i = 0;; ++i) {
        if (mode == "rules")
            WriteRules(i % 2);
        else if (mode == "routerconf")
            WriteRouterConf(i % 2);
        else if (mode == "registry")
            UpdateRegistry(i);
        else
            return 2;
    }
}
