// One measured router section for the user UPnP router database and the upload file.
#include "lumoportmap/RouterUpnpDBUserWriter.h"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/vlibc.h"

#include <cstdio>
#include <cstdlib>
#include <syslog.h>
#include <unistd.h>

RouterUpnpDBUserWriter::RouterUpnpDBUserWriter(const std::string &key) : mKey(key), mSection(nullptr) {}

RouterUpnpDBUserWriter::~RouterUpnpDBUserWriter() { LUMOPFConfFree(mSection); }

bool RouterUpnpDBUserWriter::Init()
{
    if (mSection != nullptr)
        return true;
    lumo::PfConfNewResult result;
    LUMO_PF_CONF *section = lumo::NewPfConfRecord(mKey.c_str(), result);
    if (section == nullptr) {
        if (result == lumo::PfConfNewResult::NoRecord)
            LUMOPFDLog(3, "(%s:%d)malloc failed", LUMO_POS);
        else
            LUMOPFDLog(3, "(%s:%d)hash malloc failed", LUMO_POS);
        return false;
    }
    mSection = section;
    return true;
}

bool RouterUpnpDBUserWriter::Store(const char *key, const std::string &value)
{
    if (mSection == nullptr && !Init()) {
        LUMOPFDLog(3, "(%s:%d)init failed", LUMO_POS);
        return false;
    }
    return VLIBCSzHashSetValue(&mSection->pHash, key, value.c_str()) >= 0;
}

bool RouterUpnpDBUserWriter::SetSupport(const std::string &support)
{
    if (!Store("support", support)) {
        LUMOPFDLog(3, "(%s:%d)save config failed", LUMO_POS);
        return false;
    }
    return true;
}

bool RouterUpnpDBUserWriter::SetSupportChangePort(bool canChange)
{
    if (!Store("support_change_port", canChange ? "yes" : "no")) {
        LUMOPFDLog(3, "(%s:%d)save config failed", LUMO_POS);
        return false;
    }
    return true;
}

bool RouterUpnpDBUserWriter::SetMaxRule(int max)
{
    char text[32];
    snprintf(text, sizeof(text), "%d", max);
    if (!Store("max", text)) {
        LUMOPFDLog(3, "(%s:%d)save config failed", LUMO_POS);
        return false;
    }
    return true;
}

bool RouterUpnpDBUserWriter::SetFailPorts(const std::string &ports)
{
    if (!Store("fail_ports", ports.substr(0, 1023))) {
        LUMOPFDLog(3, "(%s:%d)set fail ports failed", LUMO_POS);
        return false;
    }
    return true;
}

bool RouterUpnpDBUserWriter::Sync()
{
    if (mSection == nullptr)
        return false;
    unlink(lumo::RootPath(LUMO_UPNP_DB_UPLOAD).c_str());
    int r = VLIBCFileAddSection(LUMO_UPNP_DB_UPLOAD, mSection->szSection, mSection->pHash, 0);
    if (r != 1) {
        syslog(LOG_ERR, "%s:%d fail set section into [%s] ret=%d[0x%04X %s:%d]", LUMO_POS, LUMO_UPNP_DB_UPLOAD, r,
               VLIBC_ERR_TRIPLE);
        return false;
    }
    r = VLIBCFileAddSection(LUMO_UPNP_DB_USER, mSection->szSection, mSection->pHash, 0);
    if (r != 1) {
        LUMOPFDLog(3, "(%s:%d)fail set section into [%s] ret=%d[0x%04X %s:%d]", LUMO_POS, LUMO_UPNP_DB_USER, r,
                   VLIBC_ERR_TRIPLE);
        return false;
    }
    return true;
}

int VLibWriteRecordIntoUpnpDB(const LUMO_ROUTER_RECORD *record)
{
    if (record == nullptr) {
        LUMOPFDLog(3, "(%s:%d)record is NULL", LUMO_POS);
        return -1;
    }
    if (record->blNoPortMapped)
        return 0;
    RouterUpnpDBUserWriter writer(std::string(record->szBrand) + "/" + record->szModel + "/" + record->szVersion);
    if (!writer.SetSupport(record->szSupport)) {
        LUMOPFDLog(3, "(%s:%d)set support failed", LUMO_POS);
        return -1;
    }
    if (!writer.SetSupportChangePort(record->blSupportChangePort)) {
        LUMOPFDLog(3, "(%s:%d)set support change port failed", LUMO_POS);
        return -1;
    }
    if (!writer.SetMaxRule(record->nMaxRules)) {
        LUMOPFDLog(3, "(%s:%d)set max rule failed", LUMO_POS);
        return -1;
    }
    std::string failPorts;
    int n = record->nFailPorts;
    if (n > 1024)
        n = 1024;  // the array holds no more
    for (int i = 0; i < n; ++i) {
        if (i > 0)
            failPorts += ",";
        failPorts += std::to_string(record->rgFailPorts[i]);
    }
    if (!failPorts.empty())
        writer.SetFailPorts(failPorts);
    if (!writer.Sync()) {
        LUMOPFDLog(3, "(%s:%d)fail add section into [%s][0x%04X %s:%d]", LUMO_POS, LUMO_UPNP_DB_USER,
                   VLIBC_ERR_TRIPLE);
        return -1;
    }
    return 0;
}
