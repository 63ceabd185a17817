/* Read access to one gateway section of the router configuration file. */
#ifndef LUMOPORTMAP_ROUTERCONFREADER_H
#define LUMOPORTMAP_ROUTERCONFREADER_H

#include <string>

#include "lumoplatform/lumopf.h"

class RouterConfReader {
public:
    /* The first section of the file is current (none for an empty or missing file). */
    RouterConfReader();
    /* The section named by the gateway address is current. */
    explicit RouterConfReader(const std::string &gatewayIP);
    ~RouterConfReader();
    RouterConfReader(const RouterConfReader &) = delete;
    RouterConfReader &operator=(const RouterConfReader &) = delete;

    bool IsSectionExist(bool &exists);
    bool GetSectionName(std::string &name);
    bool GetBrand(std::string &value);
    bool GetModel(std::string &value);
    bool GetVersion(std::string &value);
    bool GetUser(std::string &value);
    /* The sealed password as stored (VLIBCCryptSzDecrypt opens it). */
    bool GetPass(std::string &value);
    bool GetConnType(std::string &value);
    bool GetConnPort(std::string &value);
    bool GetSupportUpnp(std::string &value);
    bool GetSupportNatpmp(std::string &value);
    bool GetSupportUpnp(bool &supported);
    bool GetSupportNatpmp(bool &supported);
    bool IsSupportChangePort();
    bool GetMaxRule(int &max);
    /* What the last detection's double-NAT check recorded; false when it recorded nothing. */
    bool GetNatCheck(std::string &verdict, std::string &routerExternalIP, std::string &publicIP);

private:
    bool GetValue(const char *key, std::string &value);

    LUMO_PF_CONF *mRouterConf;
    LUMO_PF_CONF *mRouterConfCurr;
};

#endif
