// A program outside the tree, built with pkg-config against the installed library. It calls
// the exported operations by name and checks what they return and log.
#include <lumoportmap/liblumoportmap.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <string>

namespace {

// Exercises an installed library from the outside. Four functions bind exported functions to typed
// pointers, leaving mismatches to the compiler and linker, and add a few value checks; main then
// makes real calls and compares results. Check counts mismatches in failures, which the steps
// share and the exit code is taken from. LUMO_PF_ROOT and LUMO_PF_LOG_FILE must be set beforehand,
// because WriteFile puts input under the first and LogHas searches the second. The rule file has
// to be written before the calls that read it.
int failures = 0;

// Reports and counts a mismatch but doesn't stop, so one run lists the failures of independent
// steps together. The condition is evaluated by the caller before the call.
void Check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

// Opens the log anew on each call and scans it from the top, so a message written by the call just
// made is found, and so is an older one. A text used here should therefore be one that no earlier
// step logs. It must also fit on one line, since lines are searched one by one.
bool LogHas(const std::string &text)
{
    std::ifstream in(getenv("LUMO_PF_LOG_FILE"));
    std::string line;
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// The path is appended to the root as it stands, so it must begin with a slash, and its directory
// must exist because a stream doesn't create one. The stream closes on return, which puts the
// content in the file before the library reads it.
void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(std::string(getenv("LUMO_PF_ROOT")) + path);
    out << content;
}

// Every operation by its name and signature: a mismatch fails to compile, a missing export to link.
void CheckSignatures()
{
    // A function pointer converts only from a function with exactly these parameters and this
    // return type. Default arguments aren't part of the type, so each parameter has to be spelled
    // out.
    bool (*lockFile)(const char *, int &) = lock_file;
    int (*unlockFile)(int &) = unlock_file;
    void (*setTask)(PF_RUNNING_TASK) = SetRunningTask;
    void (*clearTask)(PF_RUNNING_TASK) = ClearRunningTask;
    int (*getTask)(PF_RUNNING_TASK) = GetRunningTask;
    int (*parse)(int *, int, const char *) = LumoParsePorts;
    int (*allocPorts)(int **, const char *) = LumoAllocPortsArray;
    void (*freePorts)(int *) = LumoFreePortsArray;
    // ParsePorts is overloaded; the pointer's type selects the version for a plain list here and
    // the one for port pairs on the next line. Using auto would be ambiguous.
    int (*parseList)(std::list<int> &, const char *) = ParsePorts;
    int (*parsePairs)(std::list<LUMO_ROUTER_PORT_PAIR> *&, const char *, const char *) = ParsePorts;
    int (*update)(std::string &, bool &, int &, int, bool) = UpdateStrPorts;
    // Selects the ToPorts overload that writes two texts from a pair list, not the one main calls
    // with a list of single ports.
    int (*toPairs)(char *, int, char *, int, const std::list<LUMO_ROUTER_PORT_PAIR> &) = ToPorts;
    const char *(*protoText)(LUMO_PORTMAP_PROTOCOL) = ToProtocolString;
    int (*clone)(LUMO_ROUTER_OP_RULE &, const LUMO_ROUTER_OP_RULE &) = CloneOpRule;
    int (*merge)(LUMO_ROUTER_OP_RULE *&, int &, const LUMO_ROUTER_OP_RULE *, int, const LUMO_ROUTER_OP_RULE *, int) =
        MergeOperationRulesArray;
    int (*writeRules)(int &, LUMO_ROUTER_OP_RULE *, int, const LUMO_ROUTER_OP_RULE *, int) = WriteRouterRules;
    int (*byPorts)(const LUMO_ROUTER_OP_RULE &, int, const LUMO_ROUTER_OP_RULE *) = IsRuleInRulesByCheckPorts;
    int (*isEmpty)(bool &, LUMO_ROUTER_OP_RULE *, int) = IsEmpty;
    int (*mark)(const char *, LUMO_ROUTER_OP_RULE *, int) = MarkAllOpRulesNoRedoAndDelete;
    // A static member function has an ordinary function pointer type, so it fits the array below
    // without an object.
    bool (*toArray)(int &, LUMO_ROUTER_RULE **, LUMO_PF_CONF *) = PF_CONF::ToArray;
    LUMO_PF_CONF *(*append)(LUMO_PF_CONF *, const std::string &, bool, const std::string &, const std::string &,
                            const std::string &, const std::string &, const std::string &) = PF_CONF::AppendRule;
    int (*fromFile)(int *, LUMO_ROUTER_RULE **, bool, char *, bool, LUMO_LIBLUMOPORTMAP_ERR *) =
        GetRulesArrFromConfFile;
    int (*testRules)(int *, LUMO_ROUTER_RULE **, char *, bool, LUMO_LIBLUMOPORTMAP_ERR *) =
        VLibGetRulesArrFromTestRuleConf;
    int (*opsFromConf)(LUMO_ROUTER_OP_RULE *&, int &) = GetOpRulesArrFromRuleConf;
    int (*opsFromPath)(const char *, LUMO_ROUTER_OP_RULE *&, int &) = GetOpRulesArrFromPath;
    bool (*anyEnabled)() = IsAnyRulesEnabled;
    void (*printUsage)(const char *) = usage;
    void (*printError)(int) = printErr;
    void (*printRules)(const LUMO_ROUTER_RULE *, int) = PrintRulesArr;
    int (*toPortsText)(char *, int, const char *) = TestFuncToPorts;
    int (*parseText)(std::list<int> &, const char *) = TestFuncVLibParsePorts;
    LUMO_PF_CONF *(*byIds)(const char *) = LUMOPFRuleGetByIdList;
    LUMO_PF_CONF *(*testByIds)(const char *) = LUMOPFTestRuleGetByIdList;
    LUMO_PF_CONF *(*byPath)(const char *) = LUMOPFRuleGetByPath;
    LUMO_PF_CONF *(*testRuleGet)(void) = LUMOPFTestRuleGet;
    int (*hashSet)(VLIBSZHASH **, const char *, const char *) = VLIBCSzHashSetValue;
    int (*listPush)(VLIBSZLIST **, const char *) = VLIBCSzListPush;
    int (*execv)(const char *, char *const[], int) = VLIBCExecv;
    int (*isIp)(const char *) = BlVLIBIsIpAddr;
    // Listing the addresses uses each pointer, so no unused-variable warning arises. The cast to
    // void * relies on function and data pointers having the same representation, as POSIX systems
    // provide. A newly added pointer belongs in this list too.
    const void *all[] = {(void *)lockFile,  (void *)unlockFile, (void *)setTask,     (void *)clearTask,
                         (void *)getTask,   (void *)parse,      (void *)allocPorts,  (void *)freePorts,
                         (void *)parseList, (void *)parsePairs, (void *)update,      (void *)toPairs,
                         (void *)protoText, (void *)clone,      (void *)merge,       (void *)writeRules,
                         (void *)byPorts,   (void *)isEmpty,    (void *)mark,        (void *)toArray,
                         (void *)append,    (void *)fromFile,   (void *)testRules,   (void *)opsFromConf,
                         (void *)opsFromPath, (void *)anyEnabled, (void *)printUsage, (void *)printError,
                         (void *)printRules, (void *)toPortsText, (void *)parseText, (void *)byIds,
                         (void *)testByIds, (void *)byPath,     (void *)testRuleGet, (void *)hashSet,
                         (void *)listPush,  (void *)execv,      (void *)isIp};
    (void)all;  // building and linking this program is the check
    // These are variables, so reading them tests that the data symbols are exported as well, and
    // that nothing has changed them by this point.
    Check(tmpACT == 0 && gACT == 0, "command-line globals start at 0");
}


// The detection, router configuration and status operations by name and signature.
void CheckDetectionSignatures()
{
    int (*gwIf)(char *, int) = getDefaultGatewayIF;
    int (*gwIfUp)(char *, int) = checkGwIfEnable;
    int (*gwSet)(char *, int) = checkDefaultGatewaySetting;
    int (*hasExt)() = checkHasExternalIP;
    int (*wan)() = checkConnectToWAN;
    int (*hops)(LUMO_LIBLUMOPORTMAP_DETECT_WARN &, int) = checkHopLan2Wan;
    int (*resolve)(char *, int, const char *) = resolveFQDNToIP;
    int (*dnsCheck)() = checkDNSSetting;
    int (*ping)(const char *) = pingHost;
    int (*dnsList)(VLIBSZLIST **) = LUMONetDNSListGet;
    int (*startExt)() = LUMOStartGetExternalIP;
    int (*getExt)(char *, int) = LUMOGetExternalIP;
    int (*getExt6)(char *, int) = LUMOGetExternalIPv6;
    char *(*extGet)() = LUMOExternalIPGet;
    int (*isExt)(const char *) = LUMOIsExternalIP;
    // Start is a non-static member, so its address needs a pointer-to-member type. Such a pointer
    // can't be cast to void *, which is why it stays out of the array and is discarded by a
    // separate cast further down.
    int (UpnpDetector::*upnpStart)() = &UpnpDetector::Start;
    std::string (*upnpSupport)() = UpnpDetector::GetSupportUpnp;
    bool (*upnpIdentity)() = UpnpDetector::IsAbleToGetBrandModelVersion;
    int (NatpmpDetector::*natpmpStart)(const char *) = &NatpmpDetector::Start;
    std::string (*natpmpSupport)() = NatpmpDetector::GetSupportNatpmp;
    int (*detect)(LUMO_ROUTER_DETECT_RESULT *, LUMO_ROUTER_DETECT_CALLBACK, void *, bool) = VLibDetectRouter;
    int (*lastResult)(LUMO_ROUTER_DETECT_RESULT *) = VLibGetRouterDetectResult;
    int (*fill)(LUMO_ROUTER_DETECT_RESULT *, bool) = fillRouterDetectResult;
    int (*enumText)(char *, int, LUMO_ROUTER_SUPPORT) = VLibSupportEnumToString;
    int (*textEnum)(LUMO_ROUTER_SUPPORT *, const char *) = VLibSupportStringToEnum;
    int (*getConf)(const char *, LUMO_ROUTER_CONF *, LUMO_LIBLUMOPORTMAP_ERR *, bool) = VLibGetRouterConf;
    int (*setConf)(const char *, const LUMO_ROUTER_CONF *, LUMO_LIBLUMOPORTMAP_ERR *, bool, const char *) =
        VLibSetRouterConf;
    int (*getDesc)(const char *, LUMO_ROUTER_DESC *, LUMO_LIBLUMOPORTMAP_ERR *, bool) = VLibGetRouterDesc;
    int (*gwIp)(char *, int) = VLibGetGatewayIP;
    int (*ifIp)(char *, int) = VLibGetInterfaceIP;
    int (*routerExt)(char *, int) = VLibGetUpnpRouterExternalIP;
    int (*initExt)() = VLibInitGetExternalIP;
    int (*vExt)(char *, int) = VLibGetExternalIP;
    int (*vExt6)(char *, int) = VLibGetExternalIPv6;
    int (*confStatus)() = VLibGetPfConfStatus;
    int (*protoStatus)() = VLibGetPfProtocolEnableStatus;
    bool (*anyPort)() = VLibIsAnyPortOnUPnPRouter;
    int (*others)(const char *, int *, int) = VLibGetOtherDeviceUsedPortNumber;
    // The last entries are data rather than functions: the address of an object and two arrays.
    // Naming them makes the linker resolve those exports too.
    const void *all[] = {(void *)gwIf,      (void *)gwIfUp,    (void *)gwSet,       (void *)hasExt,
                         (void *)wan,       (void *)hops,      (void *)resolve,     (void *)dnsCheck,
                         (void *)ping,      (void *)dnsList,   (void *)startExt,    (void *)getExt,
                         (void *)getExt6,   (void *)extGet,    (void *)isExt,       (void *)upnpSupport,
                         (void *)upnpIdentity, (void *)natpmpSupport, (void *)detect, (void *)lastResult,
                         (void *)fill,      (void *)enumText,  (void *)textEnum,    (void *)getConf,
                         (void *)setConf,   (void *)getDesc,   (void *)gwIp,        (void *)ifIp,
                         (void *)routerExt, (void *)initExt,   (void *)vExt,        (void *)vExt6,
                         (void *)confStatus, (void *)protoStatus, (void *)anyPort,  (void *)others,
                         (void *)&lumoUpnp, (void *)SZRG_TEST_WAN_IP, (void *)gWANFQDNList};
    (void)all;
    (void)upnpStart;
    (void)natpmpStart;
    // Starts with a value other than the expected one, so the check passes only if the call really
    // writes its result.
    LUMO_ROUTER_SUPPORT support = LUMO_ROUTER_SUPPORT_YES;
    Check(VLibSupportStringToEnum(&support, "unknown") == 0 && support == LUMO_ROUTER_SUPPORT_UNKNOWN,
          "VLibSupportStringToEnum");
    Check(MAX_REQUEST_LEVEL == 10, "MAX_REQUEST_LEVEL");
}

// The compatibility test and upload operations by name and signature, and their exported data.
void CheckCompatibilitySignatures()
{
    using compatibility::CompatibilityTest;
    void (*cancelable)() = compatibility::registerCancelable;
    bool (*canceled)() = compatibility::isCanceled;
    // The parameter types are checked against the class declaration, and taking the address of a
    // non-virtual member also requires its definition at link time. The line of casts after the
    // array merely marks these pointers as used.
    int (CompatibilityTest::*init)(UPnP_model &) = &CompatibilityTest::init;
    int (CompatibilityTest::*count)() = &CompatibilityTest::getPortMapNumberFromRouter;
    int (CompatibilityTest::*find)(int, LUMO_PORTMAP_PROTOCOL) = &CompatibilityTest::findPort;
    int (CompatibilityTest::*add)(int, int, LUMO_PORTMAP_PROTOCOL) = &CompatibilityTest::addPortBasic;
    int (CompatibilityTest::*del)(int, LUMO_PORTMAP_PROTOCOL) = &CompatibilityTest::delPortBasic;
    int (CompatibilityTest::*portTest)(int, int, LUMO_PORTMAP_PROTOCOL) = &CompatibilityTest::portTest;
    int (CompatibilityTest::*testMax)(int, int, LUMO_PORTMAP_PROTOCOL) = &CompatibilityTest::testMax;
    int (CompatibilityTest::*removeAll)() = &CompatibilityTest::removeAllAddedPorts;
    int (*run)(LUMO_ROUTER_TEST_COMPATIBILITY_RESULT *, LUMO_ROUTER_TEST_COMPATIBILITY_CALLBACK, void *, bool) =
        VLibTestUpnpCompatibility;
    int (*stop)() = VLibStopTestUpnpCompatibility;
    int (*fill)(const CompatibilityTest &, const UPnP_model &, bool, bool, int32_t, LUMO_ROUTER_RECORD *) =
        fillAndFixTestCompResult;
    int (*upload)() = VLibUploadCompatibilityResult;
    const char *(*reportServer)(void) = GetUPnPReportServer;
    const void *all[] = {(void *)cancelable, (void *)canceled, (void *)run, (void *)stop, (void *)fill,
                         (void *)upload,     (void *)reportServer, (void *)rgCompatibilityTestPorts};
    (void)all;
    (void)init, (void)count, (void)find, (void)add, (void)del, (void)portTest, (void)testMax, (void)removeAll;
    // The thresholds are compared with 0.7f, not 0.7: the float nearest to 0.7 differs from the
    // double, so a comparison with the double literal would be false even for the right constant.
    Check(CompatibilityTest::MAX_RULE_TEST_BEGIN == 32768 && CompatibilityTest::MAX_RULE_TEST_END == 65535 &&
              CompatibilityTest::MAX_RULE_TEST == 100 && CompatibilityTest::THRESHOLD_FIXED_PORT_TEST == 0.7f &&
              CompatibilityTest::THRESHOLD_CHANGE_PORT_TEST == 0.7f,
          "compatibility test limits");
    // Reading index 58 requires a table of at least 59 entries. The value there is expected to be
    // negative, so changing the element type or the order of the entries can break this check.
    Check(rgCompatibilityTestPorts[0] == 21 && rgCompatibilityTestPorts[58] == -18120, "compatibility test ports");
    // Stopping when no test runs counts as success, so a caller may stop without first asking
    // whether one is active.
    Check(VLibStopTestUpnpCompatibility() == 0, "VLibStopTestUpnpCompatibility with nothing running");
    // A null result pointer has to be refused with -1. The null callback isn't what is tested
    // here, as both pointers are null in the same call.
    Check(VLibTestUpnpCompatibility(nullptr, nullptr, nullptr, false) == -1, "VLibTestUpnpCompatibility(null)");
    // The call stands on the left of && because it must have run, and logged its message, before
    // LogHas opens the log. In this setup there is nothing to upload, so -1 is the expected
    // result.
    Check(VLibUploadCompatibilityResult() == -1 && LogHas("no entry=-1"), "VLibUploadCompatibilityResult");
}

// Rule saving, service descriptors, the service manager and the firewall definitions by name and
// signature.
void CheckSaveSignatures()
{
    using Proto = RouterPortMapProtocol;
    using Map = LUMO_ROUTER_ADD_PORT_INFO_MAP;
    using Result = LUMO_ROUTER_SAVE_RULE_RESULT;
    using Callback = LUMO_ROUTER_SAVE_RULE_CALLBACK;
    // The aliases only shorten the declarations; they name the same types, so the match with the
    // library's signature is as strict as with the full names.
    int (*apply)(Proto &, int, LUMO_ROUTER_OP_RULE *, Map *, Result *, Callback, void *) = PortMappingApplyRules;
    int (*exceed)(bool &, int &, Proto &, int, const LUMO_ROUTER_OP_RULE *) = IsExceedMaxRule;
    int (*setInfo)(Map *, int, int, LUMO_PORTMAP_PROTOCOL, int, LUMO_ROUTER_PORT_ADD_STATUS, int) = SetAddPortInfo;
    int (*clearDeleted)(Proto &) = ClearDeletedRules;
    int (*deleteRules)(Proto &, int, LUMO_ROUTER_OP_RULE *, int, const LUMO_ROUTER_OP_RULE *) =
        VLibNatpmpPortMappingDeleteRules;
    void (*deletePairs)(Proto &, const std::list<LUMO_ROUTER_PORT_PAIR> &, LUMO_PORTMAP_PROTOCOL) = DeletePortPairs;
    // SaveRulesCore and SaveRules have the same signature, so exchanging the two names would still
    // compile. These lines prove that both exist, not which of them does what.
    int (*core)(const char *, int, LUMO_ROUTER_OP_RULE *, Map *, bool, Result *, Callback, void *, bool) =
        SaveRulesCore;
    int (*mergeSys)(LUMO_ROUTER_OP_RULE *&, int &, LUMO_ROUTER_OP_RULE *, int) = LoadRuleConfMergeSysSetRules;
    int (*sysRules)(LUMO_ROUTER_OP_RULE *&, int &) = GetSysSetOpRules;
    int (*markUser)(LUMO_ROUTER_OP_RULE *, int) = MarkDeleteOnUserSettingRules;
    int (*transfer)(LUMO_ROUTER_OP_RULE *, int, const LUMO_ROUTER_OP_RULE *, int) = TransferEnableFlagToSysSetOpRules;
    int (*reapply)(int, const char *) = VLibLoadRuleConfAndApply;
    int (*refresh)(LUMO_ROUTER_RULE *, int) = VLibHibernationRefreshNatpmpRouter;
    int (*removeAll)(Proto &, int, LUMO_ROUTER_OP_RULE *) = RemoveAllRules;
    int (*addAll)(Proto &, int, LUMO_ROUTER_OP_RULE *) = AddAllRules;
    // Takes text rules, while SaveRules below takes operation rules and one more bool at the end.
    // A mix-up of the two rule types is therefore caught at compile time.
    int (*save)(const char *, int, LUMO_ROUTER_RULE *, Map *, bool, Result *, Callback, void *) = VLibSaveRules;
    int (*saveOps)(const char *, int, LUMO_ROUTER_OP_RULE *, Map *, bool, Result *, Callback, void *, bool) =
        SaveRules;
    int (*timed)(const char *, int, LUMO_ROUTER_OP_RULE *, bool, int) = SaveRulesWithTimeout;
    int (*force)(LUMO_ROUTER_RULE *, int, bool) = VLibForceSaveRules;
    // The service list and both bitsets are passed by pointer, in contrast to the references used
    // by the table functions below. The distinction is part of the type checked here.
    int (*desc)(std::list<LumoRouterServiceDesc> *, LUMO_PORT_BITSET *, LUMO_PORT_BITSET *, const char **, int,
                bool) = GetServiceDesc;
    int (*table)(LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &, const LUMO_ROUTER_OP_RULE *, int) = InitHashTable;
    int (*routerPort)(int, LUMO_PORTMAP_PROTOCOL, const LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &, const char *) =
        GetRouterPort;
    // These are only addressed, never called from this program, so running it doesn't start, stop
    // or change a unit on the machine.
    bool (*start)(const char *) = LUMOSystemdStart;
    bool (*stop)(const char *) = LUMOSystemdStop;
    bool (*enable)(const char *) = LUMOSystemdEnable;
    bool (*disable)(const char *) = LUMOSystemdDisable;
    bool (*restart)(const char *) = LUMOSystemdRestart;
    bool (*cstop)(const char *) = LUMOCSystemdStop;
    bool (*reload)(const char *) = LUMOCSystemdReload;
    int (*active)(const char *) = LUMOCSystemdActiveStatusGet;
    int (*fwEnum)(LUMOFW_SERVICES **) = LUMOFwServiceEnum;
    int (*fwSections)(const char *, VLIBSZLIST **) = LUMOFwSectionNameEnum;
    const LUMOFW_SERVICE *(*fwFind)(const LUMOFW_SERVICES *, const char *) = LUMOFWServiceFind;
    void (*fwFree)(LUMOFW_SERVICES *) = LUMOFwServiceFree;
    // Here too, each pointer declared above is listed once, so that none is left unused.
    const void *all[] = {(void *)apply,    (void *)exceed,     (void *)setInfo,  (void *)clearDeleted,
                         (void *)deleteRules, (void *)deletePairs, (void *)core, (void *)mergeSys,
                         (void *)sysRules, (void *)markUser,   (void *)transfer, (void *)reapply,
                         (void *)refresh,  (void *)removeAll,  (void *)addAll,   (void *)save,
                         (void *)saveOps,  (void *)timed,      (void *)force,    (void *)desc,
                         (void *)table,    (void *)routerPort, (void *)start,    (void *)stop,
                         (void *)enable,   (void *)disable,    (void *)restart,  (void *)cstop,
                         (void *)reload,   (void *)active,     (void *)fwEnum,   (void *)fwSections,
                         (void *)fwFind,   (void *)fwFree};
    (void)all;  // building and linking this program is the check
}

}  // namespace

int main()
{
    // Must come first: the helpers hand the getenv results straight to std::string and
    // std::ifstream, which can't take null. Exit code 2 marks a wrong setup, apart from 1 for
    // failed checks.
    if (getenv("LUMO_PF_ROOT") == nullptr || getenv("LUMO_PF_LOG_FILE") == nullptr) {
        fprintf(stderr, "set LUMO_PF_ROOT and LUMO_PF_LOG_FILE\n");
        return 2;
    }

    CheckSignatures();
    CheckDetectionSignatures();
    CheckCompatibilitySignatures();
    CheckSaveSignatures();
    std::list<int> ports;
    // A range written backwards is accepted and keeps its direction: "500-498" covers 498, 499 and
    // 500, three ports, and the first in the list is 500, not the smallest.
    Check(VLibParsePorts(ports, "500-498") == 0 && ports.size() == 3 && ports.front() == 500, "VLibParsePorts");
    char text[64];
    // Neighbouring ports are joined into a range: 82 and 83 become "82-83", while 80 and 90 stand
    // alone because 81 and 89 are missing. The comparison also fixes the separator as a comma and
    // one space.
    Check(ToPorts(text, sizeof(text), std::list<int>{80, 82, 83, 90}) == 0 && strcmp(text, "80, 82-83, 90") == 0,
          "ToPorts");
    // The open range "80-" is refused, and its missing end shows up as 0 in the logged text. No
    // buffer is needed because the call is expected to fail.
    Check(LumoParsePorts(nullptr, 0, "80-") == -1 && LogHas("invalid port range [80-0]"), "LumoParsePorts message");

    // The lock is represented by a descriptor: zero or more means it is held, and the same value
    // has to be handed back to release it.
    int fd = VLibLumoPortMapLock();
    Check(fd >= 0, "VLibLumoPortMapLock");
    Check(VLibLumoPortMapUnLock(fd) == 0, "VLibLumoPortMapUnLock");
    // A value of -1 isn't a valid descriptor, so releasing it must report failure and not pass as
    // a harmless no-op.
    Check(VLibLumoPortMapUnLock(-1) == -1, "VLibLumoPortMapUnLock(-1)");

    // Preset to a different task than the one set next, so a getter that returns 0 without writing
    // its output is noticed.
    LUMO_LIBLUMOPORTMAP_TASK task = LUMO_LIBLUMOPORTMAP_TASK_SAVE_RULE;
    // The setter and the getter use two different enums, so this also checks the translation from
    // PF_RUNNING_TASK to the public task value.
    SetRunningTask(PF_RUNNING_TASK_TEST_RULE);
    Check(VLibGetLibLumoPortMapRunningTask(&task) == 0 && task == LUMO_LIBLUMOPORTMAP_TASK_TEST_RULE,
          "VLibGetLibLumoPortMapRunningTask");
    // Undoes the setting above, so the steps that follow don't run with a test-rule task still
    // marked.
    ClearRunningTask(PF_RUNNING_TASK_TEST_RULE);
    Check(VLibGetLibLumoPortMapRunningTask(nullptr) == -1 && LogHas("enTask is NULL"), "null task message");
    Check(strcmp(SZ_TASK_SAVE_RULE, "save_rule") == 0, "SZ_TASK_SAVE_RULE");

    // One section with protocol "all" is enough for the next steps: it is read as two rules, and
    // its router port differs from its service port, so a swap of the two would show.
    WriteFile("/etc/portforward/rule.conf",
              "[7]\nenabled=\"1\"\ns_port=\"80\"\nr_port=\"8080\"\nprotocol name=\"all\"\nservice=\"web\"\n");
    LUMO_ROUTER_RULE *rules = nullptr;
    int nRules = 0;
    // Preset to an error so that the reader has to overwrite it; after a successful read the
    // expected value is LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN.
    LUMO_LIBLUMOPORTMAP_ERR err = LUMO_LIBLUMOPORTMAP_ERR_SYSTEM;
    // Section 7 yields two entries, the second with the ID "7.udp". The count is tested before
    // rules[1] is read, and && stops at the first mismatch, so the index stays within the array.
    Check(VLibGetRulesArrFromRuleConf(&nRules, &rules, nullptr, true, &err) == 0 && nRules == 2 &&
              strcmp(rules[1].szID, "7.udp") == 0 && err == LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN,
          "VLibGetRulesArrFromRuleConf");

    LUMO_ROUTER_OP_RULE *ops = nullptr;
    int nOps = 0;
    // Each text rule becomes one operation rule: two go in and two come out, so the entries split
    // from one section aren't joined again.
    Check(CreateOperationRulesArray(ops, nOps, rules, nRules) == 0 && nOps == 2, "CreateOperationRulesArray");
    LUMO_ROUTER_RULE back;
    // Clears the whole structure, so fields that GenerateRule doesn't fill hold zeros and not
    // stack contents.
    memset(&back, 0, sizeof(back));
    // Goes the other way, from operation rule to text. The router port must come back as "8080",
    // the value written to the file.
    Check(GenerateRule(back, 0, ops[0]) == 0 && strcmp(back.szRouterPorts, "8080") == 0, "GenerateRule");
    // The two arrays come from different calls and each has its own release function; they aren't
    // interchangeable.
    FreeOperationRulesArray(ops, nOps);
    VLibFreeRulesArr(rules);

    // The reader walks the file section by section: StartNextRule has to move to a rule before
    // GetRuleID can name it. The ID is the plain "7", without the protocol suffix seen in the rule
    // array.
    RouterRuleConfReader reader(false);
    std::string id;
    Check(reader.StartNextRule() && reader.GetRuleID(id) && id == "7", "RouterRuleConfReader");

    // A third way into the same file, giving the section name as it is written. The caller owns
    // the result and returns it through LUMOPFConfFree.
    LUMO_PF_CONF *conf = LUMOPFRuleGet();
    Check(conf != nullptr && strcmp(conf->szSection, "7") == 0, "LUMOPFRuleGet");
    LUMOPFConfFree(conf);
    // Tests both limits: 65535 is the highest port accepted, and 0 is refused although it fits a
    // 16-bit field.
    Check(LUMOPFIsValidPortNo(65535) && !LUMOPFIsValidPortNo(0), "LUMOPFIsValidPortNo");

    char gw[64];
    // Failure is the expected outcome, so this passes only where the library can't determine a
    // gateway. Running the program in a setup that provides one makes it report a failed check.
    Check(GetGatewayIP(gw, sizeof(gw)) == -1 && LogHas("cannot get gateway router ip"), "GetGatewayIP");

    printf("%s\n", failures == 0 ? "consumer: all checks passed" : "consumer: checks failed");
    // The calling script needs only the exit code: 0 when no check failed, otherwise 1 whatever
    // the number, so a large count can't wrap round to 0.
    return failures == 0 ? 0 : 1;
}
