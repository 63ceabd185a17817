// The command's double-NAT check: --check-nat, and the warning after a detection.
#include "lumoportmap/TestFuncs.h"

#include "lumoplatform/lumolog.h"
#include "lumoportmap/OperationRules.h"
#include "lumoportmap/RouterConfReader.h"
#include "lumoportmap/StatusApi.h"

#include <cstdio>
#include <string>

namespace {

// One function asks for a check and prints whatever addresses came back. The other works from the
// verdict already recorded for the current gateway and prints nothing when the gateway, the record
// or the router's address is missing.
const char *OrDash(const char *text) { return text != nullptr && text[0] != '\0' ? text : "-"; }

const char kCannotReach[] =
    "another NAT stands between the router and the internet, forwarded ports cannot be reached from it";

}  // namespace

int TestFuncCheckNat()
{
    LUMO_NAT_CHECK_RESULT result;
    if (VLibCheckNat(&result) != 0)
        return -1;
    printf("router external address: %s\n", OrDash(result.szRouterExternalIP));
    printf("public address: %s\n", OrDash(result.szPublicIP));
    printf("verdict: %s\n", VLibNatVerdictString(result.verdict));
    return 0;
}

void PrintNatWarning()
{
    char gateway[LUMO_TEXT_SIZE] = {0};
    if (GetGatewayIP(gateway, sizeof(gateway)) != 0)
        return;
    RouterConfReader reader(gateway);
    std::string verdict, router, pub;
    if (!reader.GetNatCheck(verdict, router, pub))
        return;
    // The verdict is recorded as text, so it is matched against the strings VLibNatVerdictString
    // gives; a reworded string would no longer match records written before.
    bool behindNat = verdict == VLibNatVerdictString(LUMO_NAT_DOUBLE) ||
                     verdict == VLibNatVerdictString(LUMO_NAT_CARRIER) ||
                     verdict == VLibNatVerdictString(LUMO_NAT_PRIVATE);
    // Both messages print the router's address, so without it there is nothing to say; the public
    // address may be missing and only picks the wording.
    if (!behindNat || router.empty())
        return;
    if (pub.empty())
        printf("warning: the router's external address %s is not public: %s\n", router.c_str(), kCannotReach);
    else
        printf("warning: the router's external address %s is not the public address %s: %s\n", router.c_str(),
               pub.c_str(), kCannotReach);
}
