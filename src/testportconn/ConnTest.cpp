// The port connection tester: rules in batches of five, each batch's ports asked of the
// port-check server and waited for, and a clean firewall afterwards whatever happened.
#include "PortConn.hpp"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <netinet/in.h>
#include <unistd.h>

// Runs a connection test over a list of rules and leaves one status per rule in an array.
// PortConnTest fetches the list and calls LumoPortConnTest, which resolves the server, sets accept
// rules for its addresses, splits the rules into batches that share no device port and runs these
// in turn; a tested rule without a result at the end is marked failed. gServerAddr is shared by
// the whole process, so two tests must not overlap. TestScope takes the changes back on return.
struct addrinfo *gServerAddr = nullptr;

namespace {

using namespace portconn;

const int kUndoCapacity = 1024;

using ConfList = lumo::PfConfPtr;

// Without blAll, only a rule whose "enabled" value is exactly "1" is tested; a rule that lacks the
// key is left out.
bool IsToBeTested(LUMO_PF_CONF *rule, BOOL blAll)
{
    if (blAll)
        return true;
    const char *enabled = VLIBCSzHashGetValue(rule->pHash, "enabled");
    return enabled != nullptr && strcmp(enabled, "1") == 0;
}

// A whole number setting within [low, high], else its default.
int NumberSetting(const char *key, int fallback, int low, int high)
{
    std::string text = lumo::SettingGet(key);
    char *end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    // strtol leaves no remainder for an empty text, hence the separate check for it. For the port
    // setting, "82x" leaves a remainder and "70000" is above the limit, so both fall back to 82.
    if (text.empty() || *end != '\0' || value < low || value > high) {
        LUMOPFDLog(4, "(%s:%d)setting %s=[%s] is not a number from %d to %d, using %d", LUMO_POS, key, text.c_str(),
                   low, high, fallback);
        return fallback;
    }
    return static_cast<int>(value);
}

int GetServerAddrinfo(const std::string &host)
{
    std::string port = std::to_string(NumberSetting("portcheck_port", 82, 1, 65535));
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    int ret = getaddrinfo(host.c_str(), port.c_str(), &hints, &gServerAddr);
    if (ret != 0) {
        // getaddrinfo need not set its result when it fails, and TestScope frees a pointer that is
        // not null, so it is cleared here.
        gServerAddr = nullptr;
        LUMOPFDLog(3, "(%s:%d)get server ip failed", LUMO_POS);
    }
    if (ret != 0 || gServerAddr == nullptr) {
        LUMOPFDLog(3, "(%s:%d)GetServerAddrinfo() failed", LUMO_POS);
        return -1;
    }
    return 0;
}

// Gives the rule at list position i the entry i, the link that later steps use to find a rule's
// status. Tested rules start as UNKNOWN, the others as NOT_TESTED. A list longer than the array is
// refused, but the entries that fit are filled by then.
bool InitRuleStatus(LUMO_PF_CONF *rules, BOOL blAll, lumo_test_connection *rgOutStatus, int nOutStatus)
{
    int i = 0;
    for (LUMO_PF_CONF *rule = rules; rule != nullptr; rule = rule->pNext, ++i) {
        if (i >= nOutStatus) {
            LUMOPFDLog(3, "(%s:%d)out of range i=%d nOutStatus=%d", LUMO_POS, i, nOutStatus);
            return false;
        }
        snprintf(rgOutStatus[i].szRuleID, sizeof(rgOutStatus[i].szRuleID), "%s", rule->szSection);
        if (!IsToBeTested(rule, blAll)) {
            rgOutStatus[i].status = LUMO_PF_RULE_STATUS_NOT_TESTED;
            continue;
        }
        if (SyncRuleStatusWithFindIndex(rgOutStatus, nOutStatus, rule->szSection, LUMO_PF_RULE_STATUS_UNKNOWN, i) <
            0) {
            LUMOPFDLog(3, "(%s:%d)sync status to %s=LUMO_PF_RULE_STATUS_UNKNOWN failed", LUMO_POS, rule->szSection);
            return false;
        }
    }
    return true;
}

bool ServerAddressTexts(std::vector<std::string> &out)
{
    if (gServerAddr == nullptr) {
        LUMOPFDLog(3, "(%s:%d)Bad params: ServerAddrinfo=[%s], pszServerAddr=[%s], pcntServerAddr=[%s].", LUMO_POS,
                   "NULL", "NOT NULL", "NOT NULL");
        LUMOPFDLog(3, "(%s:%d)Addrinfo to ip string fail", LUMO_POS);
        return false;
    }
    for (const struct addrinfo *ai = gServerAddr; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET)
            continue;
        char text[20];
        const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) != nullptr)
            out.push_back(text);
    }
    return true;
}

// A rule still to be put in a batch, with its entry in the caller's array and the device ports
// it tests.
struct Pending {
    LUMO_PF_CONF *rule;
    int index;
    // Empty for a rule that is not tested, so such a rule never has to wait for a later batch.
    DevicePortSet ports;
};

bool SharesADevicePort(const DevicePortSet &a, const DevicePortSet &b)
{
    for (const auto &key : a)
        if (b.count(key) != 0)
            return true;
    return false;
}

// The next rules (up to five) as a batch list of copies; null at the end. The server's traffic
// for one device port can be redirected to one test socket only, so a rule that tests a device
// port of a rule already in the batch waits for a later batch; otherwise the list order holds.
ConfList NextBatchList(std::deque<Pending> &pending, std::vector<int> &indexes)
{
    LUMO_PF_CONF *head = nullptr;
    indexes.clear();
    DevicePortSet taken;
    int n = 0;
    // With rules A and B on device port 80 and C on 443, A and C form one batch and B goes into
    // the next. A rule passed over keeps its place in the queue.
    for (auto it = pending.begin(); it != pending.end() && n < LUMO_PF_TEST_BATCH_RULES;) {
        if (SharesADevicePort(it->ports, taken)) {
            ++it;
            continue;
        }
        taken.insert(it->ports.begin(), it->ports.end());
        ++n;
        Pending rule = *it;
        it = pending.erase(it);
        LUMO_PF_CONF *node = LUMOPFHashNodeNew(rule.rule, 0);
        if (node == nullptr) {
            LUMOPFDLog(3, "(%s:%d)new node failed", LUMO_POS);
            continue;
        }
        if (LUMOPFHashNodeAppend(&head, node) < 0) {
            LUMOPFDLog(3, "(%s:%d)append node failed", LUMO_POS);
            LUMOPFConfFree(node);
            continue;
        }
        // Added only once the node is in the list, so the position in indexes matches the position
        // in the batch list.
        indexes.push_back(rule.index);
    }
    return ConfList(head);
}

// Runs one batch from opening its test ports to removing its redirects. A rule whose ports cannot
// be made is left out of the request and keeps its UNKNOWN status until FinalPass.
void TestBatch(LUMO_PF_CONF *list, const std::vector<int> &indexes, BOOL blAll, const std::string &serverHost,
               VLIBSZLIST *undo, lumo_test_connection *rgOutStatus, int nOutStatus, int waitSeconds)
{
    Batch batch;
    size_t i = 0;
    // i moves on for skipped rules too, which keeps it in step with indexes.
    for (LUMO_PF_CONF *rule = list; rule != nullptr; rule = rule->pNext, ++i) {
        if (!IsToBeTested(rule, blAll))
            continue;
        std::unique_ptr<PortTestRecord> record = MakeTestPorts(rule, serverHost, undo);
        if (!record) {
            LUMOPFDLog(3, "(%s:%d)making testing port failed", LUMO_POS);
            continue;
        }
        batch.push_back(BatchRule{std::move(record), indexes[i]});
    }
    // The batch owns the records; pNext only links them in order and is valid no longer than the
    // batch.
    for (size_t r = 1; r < batch.size(); ++r)
        batch[r - 1].record->pNext = batch[r].record.get();
    bool udp = false;
    for (const BatchRule &rule : batch)
        udp = udp || IsUdp(rule.record->szProtocol);
    if (udp)
        ForgetServerUdpFlows();
    if (!batch.empty())
        AskAndWait(batch, RequestTexts(batch), rgOutStatus, nOutStatus, waitSeconds);
    for (BatchRule &rule : batch)
        CloseRecordSockets(*rule.record);
    // A batch's redirect rules end with its sockets.
    DeleteRedirectRules(undo, serverHost);
}

// Turns a status still at UNKNOWN, WAITING or NOLISTEN into FAIL and leaves the others alone. The
// range check relies on NOT_TESTED being the lowest enumerator and NOLISTEN the highest; a value
// outside that range ends the pass.
void FinalPass(lumo_test_connection *rgOutStatus, int nOutStatus, int nRules)
{
    for (int i = 0; i < nRules && i < nOutStatus; ++i) {
        LUMO_PF_RULE_STATUS status = rgOutStatus[i].status;
        if (status > LUMO_PF_RULE_STATUS_NOLISTEN || status < LUMO_PF_RULE_STATUS_NOT_TESTED) {
            LUMOPFDLog(3, "(%s:%d)non-support enum type", LUMO_POS);
            return;
        }
        if (status != LUMO_PF_RULE_STATUS_UNKNOWN && status != LUMO_PF_RULE_STATUS_WAITING &&
            status != LUMO_PF_RULE_STATUS_NOLISTEN)
            continue;
        if (SyncRuleStatusWithFindIndex(rgOutStatus, nOutStatus, rgOutStatus[i].szRuleID, LUMO_PF_RULE_STATUS_FAIL,
                                        i) < 0) {
            LUMOPFDLog(3, "(%s:%d)SyncRuleStatusWithFindIndex() failed", LUMO_POS);
            return;
        }
    }
}

// Everything one test changed, undone on every way out.
class TestScope {
public:
    explicit TestScope(std::string host) : host_(std::move(host)) {}
    // Goes back in the reverse order of the setup: redirects, accept rules, NAT module. After an
    // early return undo_ can still be null and addresses_ empty, so the calls made here have to
    // accept both.
    ~TestScope()
    {
        DeleteRedirectRules(undo_.get(), host_);
        SetServerAcceptRules(addresses_, false);
        UnloadNatModule();
        unlink(lumo::RootPath(LUMO_PF_NETSTATE_FILE).c_str());
        if (gServerAddr != nullptr) {
            freeaddrinfo(gServerAddr);
            gServerAddr = nullptr;
        }
    }
    TestScope(const TestScope &) = delete;
    TestScope &operator=(const TestScope &) = delete;

    lumo::SzListPtr undo_;
    std::vector<std::string> addresses_;

private:
    std::string host_;
};

int CountRules(LUMO_PF_CONF *rules)
{
    int n = 0;
    for (; rules != nullptr; rules = rules->pNext)
        ++n;
    return n;
}

}  // namespace

// Returns 0 when the test was carried out, whatever the rules' results, -2 when the server's
// address cannot be found and -1 for other failures. The results are in rgOutStatus, in list
// order.
int LumoPortConnTest(LUMO_PF_CONF *rules, BOOL blAll, lumo_test_connection *rgOutStatus, int nOutStatus)
{
    const std::string host = lumo::SettingGet("portcheck_host");
    // Made before the first check, so that each return below runs the cleanup.
    TestScope scope(host);
    if (rgOutStatus == nullptr) {
        LUMOPFDLog(3, "(%s:%d)rgOutStatus is NULL", LUMO_POS);
        return -1;
    }
    if (nOutStatus <= 0) {
        LUMOPFDLog(3, "(%s:%d)nOutStatus=%d <= 0", LUMO_POS, nOutStatus);
        return -1;
    }
    if (GetServerAddrinfo(host) < 0)
        return -2;
    scope.undo_.reset(VLIBCSzListAlloc(kUndoCapacity));
    if (!scope.undo_) {
        LUMOPFDLog(3, "(%s:%d)failed to alloc list. [0x%04X %s:%d]", LUMO_POS, VLIBC_ERR_TRIPLE);
        return -1;
    }
    if (rules == nullptr) {
        LUMOPFDLog(3, "(%s:%d)pRuleListHead is NULL", LUMO_POS);
        return -1;
    }
    if (!InitRuleStatus(rules, blAll, rgOutStatus, nOutStatus)) {
        LUMOPFDLog(3, "(%s:%d)InitRuleStatus() failed", LUMO_POS);
        return -1;
    }
    if (!LoadNatModule())
        return -1;
    if (!ServerAddressTexts(scope.addresses_))
        return -1;
    SetServerAcceptRules(scope.addresses_, true);

    const int waitSeconds = NumberSetting("portcheck_wait_seconds", 55, 1, 3600);
    std::deque<Pending> pending;
    int nextIndex = 0;
    // The index counts rules that are not tested too, because the status array has an entry for
    // each of them.
    for (LUMO_PF_CONF *rule = rules; rule != nullptr; rule = rule->pNext, ++nextIndex)
        pending.push_back(Pending{rule, nextIndex, IsToBeTested(rule, blAll) ? DevicePorts(rule) : DevicePortSet()});
    std::vector<int> indexes;
    // Each round takes at least one rule off the queue, since the first one has no earlier port to
    // clash with, so the loop ends.
    while (!pending.empty()) {
        ConfList batchList = NextBatchList(pending, indexes);
        // The list is null when no rule of the batch could be copied. Tested rules still in the
        // queue stay UNKNOWN and are marked failed by FinalPass.
        if (!batchList) {
            LUMOPFDLog(3, "(%s:%d)no rule list", LUMO_POS);
            break;
        }
        TestBatch(batchList.get(), indexes, blAll, host, scope.undo_.get(), rgOutStatus, nOutStatus, waitSeconds);
    }
    FinalPass(rgOutStatus, nOutStatus, CountRules(rules));
    return 0;
}

// The return value tells only whether the test could be carried out, not whether a port was
// reached. The rule list and the statuses are freed on every return.
int PortConnTest(char *idList, BOOL blAll, BOOL blTestRuleFile)
{
    ConfList list(blTestRuleFile ? LUMOPFTestRuleGetByIdList(idList) : LUMOPFRuleGetByIdList(idList));
    if (!list) {
        LUMOPFDLog(3, "(%s:%d)pRuleListHead is NULL", LUMO_POS);
        return -1;
    }
    int n = CountRules(list.get());
    // The nothrow form gives null when memory runs out instead of throwing, which the check below
    // depends on.
    std::unique_ptr<lumo_test_connection[]> statuses(new (std::nothrow) lumo_test_connection[n]());
    if (!statuses) {
        LUMOPFDLog(3, "(%s:%d)malloc failed", LUMO_POS);
        return -1;
    }
    if (LumoPortConnTestInit() != 0) {
        LUMOPFDLog(3, "(%s:%d)LumoPortConnTestInit() failed", LUMO_POS);
        return -1;
    }
    if (LumoPortConnTest(list.get(), blAll, statuses.get(), n) != 0) {
        LUMOPFDLog(3, "(%s:%d)PortConnTest() failed", LUMO_POS);
        return -1;
    }
    return 0;
}
