// The UPnP compatibility test run: 59 ports on the same and on a random router port, the
// router's capacity, and the verdict; and the stop request from another process.
#include "lumoportmap/UpnpCompatibility.h"

#include "ConfLockScope.hpp"

#include "lumoplatform/lumolog.h"
#include "lumoportmap/RunningTask.h"
#include "lumoportmap/SSDPEscape.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

using compatibility::CompatibilityTest;

// The sign carries the protocol: 21 is TCP port 21, -123 is UDP port 123. Users take abs() for the
// port and ProtocolOf() for the protocol. The count is also the divisor in Passes, so it must
// match the list: a missing entry would be zero-filled and tested as UDP port 0.
const int32_t rgCompatibilityTestPorts[LUMO_COMPATIBILITY_TEST_PORT_COUNT] = {
    21,    22,   23,   25,   53,    80,    110,   111,  137,   138,   139,   143,  389,   445,   443,
    465,   548,  515,  636,  587,   873,   892,   993,  995,   1723,  1812,  2049, 3306,  3128,  3689,
    4662,  5000, 5001, 5005, 5006,  6281,  6690,  8008, 8443,  16881, 18120, -123, -111,  -137,  -138,
    -139,  -445, -500, -892, -1194, -1701, -1812, -2049, -4500, -4672, -5002, -5004, -6881, -18120};

namespace {

// Upper bound for writes to rgFailPorts; it must not exceed the size of that array.
const int kFailPortsCapacity = 1024;
// Changed router ports: 32768 to 65534.
const int kChangedPortBase = 32768;
// rand() % 32767 yields 0 to 32766, which on top of the base gives the range above.
const int kChangedPortSpan = 32767;
const int kStopWaitSeconds = 60;

// The cancel handler for the time of one run. The caller's own SIGINT and SIGTERM handling
// comes back afterwards, so a long-lived process stays stoppable once the test is over.
class CancelScope {
public:
    CancelScope()
    {
        // A null new action makes sigaction just report the current one. Both handlers must be
        // read before registerCancelable() replaces them, or the destructor would put back the
        // wrong ones.
        sigaction(SIGINT, nullptr, &oldInt_);
        sigaction(SIGTERM, nullptr, &oldTerm_);
        compatibility::registerCancelable();
    }
    ~CancelScope()
    {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    CancelScope(const CancelScope &) = delete;
    CancelScope &operator=(const CancelScope &) = delete;

private:
    struct sigaction oldInt_;
    struct sigaction oldTerm_;
};

// The registry entry of the run, cleared on every way out.
class TaskEntryScope {
public:
    // Creating the scope registers nothing; VLibTestUpnpCompatibility does that later with
    // SetRunningTask. The scope only makes sure that the entry is cleared.
    TaskEntryScope() = default;
    ~TaskEntryScope() { ClearRunningTask(PF_RUNNING_TASK_COMPATIBILITY_TEST); }
    TaskEntryScope(const TaskEntryScope &) = delete;
    TaskEntryScope &operator=(const TaskEntryScope &) = delete;
};

// Passes the state of the run to the caller through one shared result, which it does not own. The
// callback may be null, the result may not.
class Progress {
public:
    Progress(LUMO_ROUTER_TEST_COMPATIBILITY_RESULT *result, LUMO_ROUTER_TEST_COMPATIBILITY_CALLBACK callback,
             void *userData)
        : result_(result), callback_(callback), userData_(userData)
    {
    }
    void Stage(int32_t progress)
    {
        // Each stage resets err, so a specific code has to be set after the last Stage call to
        // reach the caller. A run that succeeds also ends with UNKNOWN here; its return value
        // tells the outcome.
        result_->err = LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN;
        result_->progress = progress;
        Notify();
    }
    void Notify() const
    {
        if (callback_ != nullptr)
            callback_(result_, userData_);
    }
    LUMO_ROUTER_TEST_COMPATIBILITY_RESULT *Result() const { return result_; }

private:
    LUMO_ROUTER_TEST_COMPATIBILITY_RESULT *result_;
    LUMO_ROUTER_TEST_COMPATIBILITY_CALLBACK callback_;
    void *userData_;
};

LUMO_PORTMAP_PROTOCOL ProtocolOf(int32_t testPort)
{
    return testPort > 0 ? LUMO_PORTMAP_PROTOCOL_TCP : LUMO_PORTMAP_PROTOCOL_UDP;
}

// Whether the run must end now: cancelled, or the router missed a call's deadline. After that
// every call fails at once, so whatever the run went on to count would be the client's failures,
// not the router's: no verdict is given.
bool MustEnd(CompatibilityTest &test)
{
    if (compatibility::isCanceled())
        return true;
    if (!test.sessionDown())
        return false;
    LUMOPFDLog(3, "(%s:%d)the router did not answer in time, test ended", LUMO_POS);
    return true;
}

// Same router port as the device port; failed ports are recorded. False when the run must end.
bool FixedPortTest(CompatibilityTest &test, LUMO_ROUTER_RECORD &record)
{
    for (int32_t e : rgCompatibilityTestPorts) {
        int port = abs(e);
        // The signed value is stored, so the record still tells TCP from UDP. Only -1 is recorded
        // as a failed port; the engine keeps its own counts of successful and occupied ports.
        if (test.portTest(port, port, ProtocolOf(e)) == -1 && record.nFailPorts < kFailPortsCapacity)
            record.rgFailPorts[record.nFailPorts++] = e;
        if (MustEnd(test))
            return false;
    }
    return true;
}

// A random high router port for each device port. False when the run must end.
bool ChangedPortTest(CompatibilityTest &test)
{
    srand(static_cast<unsigned>(time(nullptr)));
    for (int32_t e : rgCompatibilityTestPorts) {
        int routerPort = kChangedPortBase + rand() % kChangedPortSpan;
        // The result is not needed here, since RunEngine reads the engine's counters afterwards.
        test.portTest(abs(e), routerPort, ProtocolOf(e));
        if (MustEnd(test))
            return false;
    }
    return true;
}

bool Passes(const char *szPhase, int success, int matched, float threshold)
{
    // Occupied ports count in the router's favour. With 40 successes and 10 occupied ports the
    // portion is 50 / 59, about 0.85. Without the cast the integer division would give 0 for each
    // sum below 59. The portion must be above the threshold; equal is not enough.
    double portion = (success + matched) / static_cast<double>(LUMO_COMPATIBILITY_TEST_PORT_COUNT);
    LUMOPFDLog(6, "(%s:%d)%s port result, successNumber=%d matchedNumber=%d nTestPorts=%d nSuccessPortion=%lf",
               LUMO_POS, szPhase, success, matched, LUMO_COMPATIBILITY_TEST_PORT_COUNT, portion);
    return portion > threshold;
}

// Mappings added one after the other until the router holds MAX_RULE_TEST, too many adds
// failed, or the ports run out; the count reached goes to maxRule. False when the run must end.
bool CapacityTest(CompatibilityTest &test, Progress &progress, int32_t &maxRule)
{
    progress.Stage(60);
    LUMO_ROUTER_RECORD &record = progress.Result()->record;
    int failures = 0;
    // Lets a first count of 0 pass as a new value instead of a failed add.
    int previous = -1;
    for (int p = CompatibilityTest::MAX_RULE_TEST_BEGIN;;) {
        int n = test.testMax(p, p, LUMO_PORTMAP_PROTOCOL_TCP);
        // Checked before n is used, so a count from a call that missed its deadline does not reach
        // the record. MustEnd writes the log line and makes the result false.
        if (test.sessionDown())
            return !MustEnd(test);
        if (n >= CompatibilityTest::MAX_RULE_TEST) {
            record.nMaxRules = CompatibilityTest::MAX_RULE_TEST;
            progress.Notify();
            LUMOPFDLog(6, "(%s:%d)test add port more than MAX_RULE_TEST=%d, test finished", LUMO_POS,
                       CompatibilityTest::MAX_RULE_TEST);
            maxRule = CompatibilityTest::MAX_RULE_TEST;
            return true;
        }
        record.nMaxRules = n;
        progress.Notify();
        // An unchanged count means that the add failed. Counts of 5, 6 and 6 give one failure on
        // the third call, and the next port is tried. Failures add up over the whole run; a later
        // success does not reset them.
        if (n == previous) {
            LUMOPFDLog(3, "(%s:%d)router->testMax(%d, %d, TCP) failed", LUMO_POS, p, p);
            ++failures;
        }
        if (failures > CompatibilityTest::MAX_RULE_TEST) {
            LUMOPFDLog(6, "(%s:%d)too many fail=%d, test finished", LUMO_POS, failures);
            maxRule = n;
            return true;
        }
        if (compatibility::isCanceled())
            return false;
        ++p;
        previous = n;
        // The end of the range is exclusive: MAX_RULE_TEST_END itself is not tried.
        if (p >= CompatibilityTest::MAX_RULE_TEST_END) {
            maxRule = n;
            return true;
        }
    }
}

// Everything after the engine exists: the client, both port tests, the capacity test and the
// verdict. The caller cleans up.
int RunEngine(CompatibilityTest &test, Progress &progress)
{
    LUMO_ROUTER_TEST_COMPATIBILITY_RESULT *result = progress.Result();
    UPnP_model model;
    // Zeroed so that fields init() does not fill read as empty strings in AllEmpty.
    memset(&model, 0, sizeof(model));
    if (test.init(model) != 0) {
        // A cancelled init() is not blamed on the router: err keeps the UNKNOWN set by the last
        // stage.
        if (!compatibility::isCanceled()) {
            LUMOPFDLog(3,
                       "(%s:%d)upnp router initialized failed, please try again or open upnp option on router and "
                       "restart router and try again\n",
                       LUMO_POS);
            result->err = LUMO_LIBLUMOPORTMAP_ERR_UPNP_ROUTER_INIT_FAILED;
        }
        return -1;
    }
    progress.Stage(30);

    if (!FixedPortTest(test, result->record))
        return -1;
    int s1 = test.successCount;
    int o1 = test.occupiedCount;
    if (!ChangedPortTest(test))
        return -1;
    // The engine's counters run on through both tests, so the second result is a difference: 50
    // successes after the fixed test and 95 after the changed one give 45 here.
    int s2 = test.successCount - s1;
    int o2 = test.occupiedCount - o1;

    bool passFixed = Passes("fixed", s1, o1, CompatibilityTest::THRESHOLD_FIXED_PORT_TEST);
    bool passChanged = Passes("changed", s2, o2, CompatibilityTest::THRESHOLD_CHANGE_PORT_TEST);
    // Stays -1 when both port tests fail and the capacity test is skipped.
    int32_t maxRule = -1;
    if (!passFixed && !passChanged) {
        LUMOPFDLog(3, "(%s:%d)this router do not pass lumora upnp compatibility test", LUMO_POS);
        passChanged = false;
    } else if (!CapacityTest(test, progress, maxRule)) {
        return -1;
    }

    // Returns 0 for a usable router, 1 for one that is not, and -1 on error. Only 0 moves progress
    // to 100; with 1 the last reported stage stands.
    int ret = fillAndFixTestCompResult(test, model, passFixed, passChanged, maxRule, &result->record);
    if (ret == -1)
        LUMOPFDLog(3, "(%s:%d)fillAndFixTestCompResult() failed", LUMO_POS);
    else if (ret == 0)
        progress.Stage(100);
    return ret;
}

bool AllEmpty(const UPnP_model &model)
{
    return model.szBrand[0] == '\0' && model.szModel[0] == '\0' && model.szVersion[0] == '\0';
}

}  // namespace

int fillAndFixTestCompResult(const CompatibilityTest &test, const UPnP_model &model, bool blPassFixed,
                             bool blPassChanged, int32_t nMaxRule, LUMO_ROUTER_RECORD *record)
{
    if (record == nullptr) {
        LUMOPFDLog(3, "(%s:%d)record is NULL", LUMO_POS);
        return -1;
    }
    // Comes before the name check, so a router that mapped nothing gets its verdict without a
    // brand or model. Occupied ports do not help here: at least one real success is needed.
    if (test.successCount == 0) {
        record->blNoPortMapped = true;
        return 1;
    }
    // The three names are the key for the database lookup below, which needs at least one of them.
    if (AllEmpty(model)) {
        LUMOPFDLog(3, "(%s:%d)brand & model & version shall not be all empty", LUMO_POS);
        return -1;
    }
    snprintf(record->szBrand, sizeof(record->szBrand), "%s", model.szBrand);
    snprintf(record->szModel, sizeof(record->szModel), "%s", model.szModel);
    snprintf(record->szVersion, sizeof(record->szVersion), "%s", model.szVersion);
    snprintf(record->szSupport, sizeof(record->szSupport), "%s", blPassFixed ? "yes" : "no");
    record->blSupportChangePort = blPassChanged;
    record->nMaxRules = nMaxRule;

    RouterUpnpDB db(model.szBrand, model.szModel, model.szVersion);
    std::string support;
    // The database can turn a "no" into a "yes", not the other way round. Say the fixed test
    // failed, the changed test passed and 32 rules were counted, while the database says yes with
    // a maximum of 64: the record then holds support yes, no changed ports, 64 rules and no failed
    // ports.
    if (!blPassFixed && db.GetSupport(support) && support == "yes") {
        LUMOPFDLog(3,
                   "(%s:%d)To keep Ovra5.1 behavior or this router, fix compatibility result. Due to found db "
                   "support=yes but compatibility result blSupport=false",
                   LUMO_POS);
        snprintf(record->szSupport, sizeof(record->szSupport), "%s", "yes");
        record->blSupportChangePort = false;
        // The measured count stays when the database has no maximum for this router.
        int max = -1;
        if (db.GetMaxRule(max))
            record->nMaxRules = max;
        memset(record->rgFailPorts, 0, sizeof(record->rgFailPorts));
        record->nFailPorts = 0;
    }
    if (strcmp(record->szSupport, "yes") == 0)
        return 0;
    // A router that fails on equal ports but can map to changed ones is still usable and gives 0;
    // 1 means that neither works.
    return record->blSupportChangePort ? 0 : 1;
}

int VLibTestUpnpCompatibility(LUMO_ROUTER_TEST_COMPATIBILITY_RESULT *result,
                              LUMO_ROUTER_TEST_COMPATIBILITY_CALLBACK callback, void *userData, bool blLock)
{
    LUMOPFDLog(6, "(%s:%d)===== Upnp Compatibility Test =====", LUMO_POS);
    // Set up first, so a cancel signal is handled from the start of the run and the caller's
    // handlers are back on each return.
    CancelScope cancelScope;
    if (result == nullptr) {
        ClearRunningTask(PF_RUNNING_TASK_COMPATIBILITY_TEST);
        return -1;
    }
    // Must come before Progress is used: the record's failed-port count has to start at 0, as
    // FixedPortTest indexes with it.
    memset(result, 0, sizeof(*result));
    Progress progress(result, callback, userData);
    progress.Stage(10);

    lumo::ConfLockScope lock(blLock);
    if (lock.Conflict()) {
        result->err = lock.Err();
        ClearRunningTask(PF_RUNNING_TASK_COMPATIBILITY_TEST);
        return -1;
    }
    // Destroyed in reverse order: engine, discovery opening, registry entry, lock.
    TaskEntryScope taskEntry;
    SsdpFwOpening opening;
    std::unique_ptr<CompatibilityTest> test(new (std::nothrow) CompatibilityTest());
    if (!test) {
        LUMOPFDLog(3, "(%s:%d)no enough memory for CompatibilityTest", LUMO_POS);
        return -1;
    }
    // From here on VLibStopTestUpnpCompatibility can find this process. Both the lock and the
    // engine exist by now, so a conflicting call does not register itself.
    SetRunningTask(PF_RUNNING_TASK_COMPATIBILITY_TEST);
    progress.Stage(20);

    int ret = RunEngine(*test, progress);
    // Reached for each outcome of RunEngine, cancel and timeout included, so removal of the test
    // mappings is tried whatever happened. It comes before release(), while the engine is still
    // set up.
    test->removeAllAddedPorts();
    test->release();
    return ret;
}

int VLibStopTestUpnpCompatibility()
{
    int pid = GetRunningTask(PF_RUNNING_TASK_COMPATIBILITY_TEST);
    // Also keeps kill() from getting 0 or a negative number, which would signal a whole process
    // group.
    if (pid < 1)
        return 0;
    // A failed signal is logged and the wait still follows, since the run may be ending by itself.
    if (kill(static_cast<pid_t>(pid), SIGTERM) != 0)
        LUMOPFDLog(3, "(%s:%d)kill(%d, SIGTERM) failed, errno=%d", LUMO_POS, pid, errno);
    // Polls once a second, up to 60 times, and stops as soon as the entry is gone. The run clears
    // its entry after it has tried to remove its mappings, so a cleared entry means that this step
    // is over. The function returns 0 even if the wait runs out, so 0 does not prove that the test
    // has ended.
    for (int i = 0; i < kStopWaitSeconds; ++i) {
        sleep(1);
        if (GetRunningTask(PF_RUNNING_TASK_COMPATIBILITY_TEST) < 1)
            break;
    }
    return 0;
}
