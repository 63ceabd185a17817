// Read access to one gateway section of /etc/portforward/router.conf.
#include "lumoportmap/RouterConfReader.h"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopfconf.h"

#include <cstdlib>
#include <cstring>

// Loads the router.conf list once, on construction, and answers each getter from that copy in
// memory, so later changes to the file are not seen. mRouterConf owns the whole list and
// mRouterConfCurr only points at one section in it: the first one with this constructor, the
// matching gateway's with the other. When no section is selected, the getters return false. The
// string getters share GetValue, while the typed ones interpret the text themselves and differ in
// how they treat an absent key.
RouterConfReader::RouterConfReader() : mRouterConf(LUMOPFGwRouterConfGet()), mRouterConfCurr(mRouterConf) {}

// Selects the section whose name equals gatewayIP exactly. A constructor cannot return failure, so
// a failed load and an unknown gateway both leave mRouterConfCurr null; IsSectionExist tells the
// two apart.
RouterConfReader::RouterConfReader(const std::string &gatewayIP)
    : mRouterConf(LUMOPFGwRouterConfGet()), mRouterConfCurr(nullptr)
{
    if (mRouterConf == nullptr) {
        LUMOPFDLog(3, "(%s:%d)can not get router conf", LUMO_POS);
        return;
    }
    for (LUMO_PF_CONF *p = mRouterConf; p; p = p->pNext) {
        if (gatewayIP == p->szSection) {
            mRouterConfCurr = p;
            return;
        }
    }
    LUMOPFDLog(3, "(%s:%d)User router changed new gatway ip = %s", LUMO_POS, gatewayIP.c_str());
}

// Frees the list through its head only; mRouterConfCurr points into the same list and must not be
// freed on its own.
RouterConfReader::~RouterConfReader() { LUMOPFConfFree(mRouterConf); }

bool RouterConfReader::IsSectionExist(bool &exists)
{
    // False means the configuration could not be loaded, and exists is left untouched. A loaded
    // file without this gateway returns true with exists set to false.
    if (mRouterConf == nullptr)
        return false;
    exists = mRouterConfCurr != nullptr;
    return true;
}

bool RouterConfReader::GetSectionName(std::string &name)
{
    if (mRouterConfCurr == nullptr || mRouterConfCurr->szSection[0] == '\0')
        return false;
    name = mRouterConfCurr->szSection;
    return true;
}

// An absent key is not an error: the value is left as the caller set it.
bool RouterConfReader::GetValue(const char *key, std::string &value)
{
    if (mRouterConfCurr == nullptr)
        return false;
    const char *stored = VLIBCSzHashGetValue(mRouterConfCurr->pHash, key);
    // The text is copied into the caller's string, so it stays usable after the reader and its
    // list are gone.
    if (stored != nullptr)
        value = stored;
    return true;
}

bool RouterConfReader::GetBrand(std::string &value) { return GetValue("brand", value); }
bool RouterConfReader::GetModel(std::string &value) { return GetValue("model", value); }
bool RouterConfReader::GetVersion(std::string &value) { return GetValue("version", value); }
bool RouterConfReader::GetUser(std::string &value) { return GetValue("user", value); }
bool RouterConfReader::GetPass(std::string &value) { return GetValue("pass", value); }
bool RouterConfReader::GetConnType(std::string &value) { return GetValue("conn_type", value); }
bool RouterConfReader::GetConnPort(std::string &value) { return GetValue("conn_port", value); }
bool RouterConfReader::GetSupportUpnp(std::string &value) { return GetValue("support_router_upnp", value); }
bool RouterConfReader::GetSupportNatpmp(std::string &value) { return GetValue("support_router_natpmp", value); }

bool RouterConfReader::GetSupportUpnp(bool &supported)
{
    std::string text;
    if (!GetSupportUpnp(text)) {
        LUMOPFDLog(3, "(%s:%d)get support upnp fail", LUMO_POS);
        return false;
    }
    // Only the exact text "yes" counts. An absent key leaves text empty, so it gives supported =
    // false and still returns true, as does a stored "unknown".
    supported = text == "yes";
    return true;
}

bool RouterConfReader::GetSupportNatpmp(bool &supported)
{
    std::string text;
    if (!GetSupportNatpmp(text)) {
        LUMOPFDLog(3, "(%s:%d)get support natpmp fail", LUMO_POS);
        return false;
    }
    supported = text == "yes";
    return true;
}

// The return value is the answer itself, not a success flag: a missing section, an absent key,
// "no" and an unrecognised text all come back as false.
bool RouterConfReader::IsSupportChangePort()
{
    if (mRouterConfCurr == nullptr) {
        LUMOPFDLog(3, "(%s:%d)mRouterConfCurr error", LUMO_POS);
        return false;
    }
    const char *text = VLIBCSzHashGetValue(mRouterConfCurr->pHash, "support_change_port");
    if (text == nullptr || strcmp(text, "no") == 0)
        return false;
    if (strcmp(text, "yes") == 0)
        return true;
    LUMOPFDLog(3, "(%s:%d)error, szSupportChangePort=%s is strange", LUMO_POS, text);
    return false;
}

bool RouterConfReader::GetMaxRule(int &max)
{
    if (mRouterConfCurr == nullptr)
        return false;
    const char *text = VLIBCSzHashGetValue(mRouterConfCurr->pHash, "max");
    // Unlike GetValue, an absent key is a failure here, and max keeps the caller's value.
    if (text == nullptr)
        return false;
    max = static_cast<int>(strtol(text, nullptr, 10));
    return true;
}

bool RouterConfReader::GetNatCheck(std::string &verdict, std::string &routerExternalIP, std::string &publicIP)
{
    // nat_verdict marks whether a check result is stored at all. Once it is present the GetValue
    // calls below cannot fail, and an address that is absent leaves the caller's string as it was.
    if (mRouterConfCurr == nullptr || VLIBCSzHashGetValue(mRouterConfCurr->pHash, "nat_verdict") == nullptr)
        return false;
    return GetValue("nat_verdict", verdict) && GetValue("nat_router_external_ip", routerExternalIP) &&
           GetValue("nat_public_ip", publicIP);
}
