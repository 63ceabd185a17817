/* Writes one measured router section into the user UPnP router database. */
#ifndef LUMOPORTMAP_ROUTERUPNPDBUSERWRITER_H
#define LUMOPORTMAP_ROUTERUPNPDBUSERWRITER_H

#include <string>

#include "lumoplatform/lumopf.h"
#include "lumoportmap/RouterUpnpDB.h"

class RouterUpnpDBUserWriter {
public:
    explicit RouterUpnpDBUserWriter(const std::string &key);
    ~RouterUpnpDBUserWriter();
    RouterUpnpDBUserWriter(const RouterUpnpDBUserWriter &) = delete;
    RouterUpnpDBUserWriter &operator=(const RouterUpnpDBUserWriter &) = delete;

    bool Init();
    bool SetSupport(const std::string &support);
    bool SetSupportChangePort(bool canChange);
    bool SetMaxRule(int max);
    bool SetFailPorts(const std::string &ports);
    bool Sync();

private:
    bool Store(const char *key, const std::string &value);

    std::string mKey;
    LUMO_PF_CONF *mSection;
};

/* 0 on success (also when nothing needed writing), -1 on failure. */
int VLibWriteRecordIntoUpnpDB(const LUMO_ROUTER_RECORD *record);

#endif
