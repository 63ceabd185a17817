/* Builds the section of the current gateway and replaces the router configuration file. */
#ifndef LUMOPORTMAP_ROUTERCONFWRITER_H
#define LUMOPORTMAP_ROUTERCONFWRITER_H

#include <string>

#include "lumoplatform/lumopf.h"

class RouterConfWriter {
public:
    /* reloadOld: edit the gateway's existing section instead of starting a fresh one. */
    explicit RouterConfWriter(bool reloadOld);
    ~RouterConfWriter();
    RouterConfWriter(const RouterConfWriter &) = delete;
    RouterConfWriter &operator=(const RouterConfWriter &) = delete;

    bool IsValid();
    bool Init();
    bool ReloadOldSection(const std::string &gatewayIP);
    bool CreateNewSection(const std::string &gatewayIP);

    bool SetBrand(const std::string &value);
    bool SetModel(const std::string &value);
    bool SetVersion(const std::string &value);
    bool SetUser(const std::string &value);
    /* Stores the password sealed (VLIBCCryptSzEncrypt); the plain text is never stored. */
    bool SetPass(const std::string &password);
    bool SetUserPass(const std::string &user, const std::string &password);
    bool SetBrandModelVersion(const std::string &brand, const std::string &model, const std::string &version);
    bool SetConnType(const std::string &value);
    bool SetConnPort(const std::string &value);
    bool SetSupportUpnp(const std::string &support);
    bool SetSupportNatpmp(const std::string &support);
    bool SetSupportChangePort(bool canChange);
    bool SetMaxRule(int max);
    /* The double-NAT check of the last detection: its verdict word and the two addresses it
     * compared (empty when unknown). */
    bool SetNatCheck(const std::string &verdict, const std::string &routerExternalIP, const std::string &publicIP);

    /* Replaces the file at path (logical) with the whole list, atomically. */
    bool Sync(const char *path);

private:
    bool SetValue(const char *key, const std::string &value);
    void FreeList();

    bool mReload;
    bool mInit;
    LUMO_PF_CONF *mRouterConf;
    LUMO_PF_CONF *mRouterConfCurr;
};

#endif
