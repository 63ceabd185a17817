// One measured router section for the user UPnP router database and the upload file.
#include "lumoportmap/RouterUpnpDBUserWriter.h"

#include "FieldText.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/vlibc.h"

#include <cstdio>
#include <cstdlib>
#include <syslog.h>
#include <unistd.h>

namespace {

// Collects the measurements of one router as key/value pairs in an in-memory section, then writes
// that section to two files. VLibWriteRecordIntoUpnpDB drives the sequence: it builds a
// "brand/model/version" key, calls the setters and finishes with Sync. The setters go through
// Store, which creates the section on first use, so Init need not be called beforehand. Sync has
// to come last, since nothing reaches the disk before it. The limit below counts the characters of
// the fail_ports value.
const size_t kMaxFailPortsText = 1023;

// The longest prefix of a comma-separated list that fits and ends with a whole item: a list cut
// inside a number would name another port ("10000,10" for "10000,10001").
std::string WholePortsPrefix(const std::string &ports, size_t max)
{
    if (ports.size() <= max)
        return ports;
    // The search starts at index max itself, since a comma there still leaves max characters
    // before it. With five-digit ports the commas sit at 5, 11, 17 and so on; for 1023 the last
    // usable one is at 1019, which keeps 170 ports. A first item longer than max has no comma to
    // cut at and gives an empty list.
    size_t comma = ports.rfind(',', max);
    std::string kept = comma == std::string::npos ? std::string() : ports.substr(0, comma);
    LUMOPFDLog(4, "(%s:%d)fail ports of %d characters kept up to %d", LUMO_POS, static_cast<int>(ports.size()),
               static_cast<int>(kept.size()));
    return kept;
}

}  // namespace

RouterUpnpDBUserWriter::RouterUpnpDBUserWriter(const std::string &key) : mKey(key), mSection(nullptr) {}

RouterUpnpDBUserWriter::~RouterUpnpDBUserWriter() { LUMOPFConfFree(mSection); }

bool RouterUpnpDBUserWriter::Init()
{
    // A repeated call keeps the section and the values already stored in it.
    if (mSection != nullptr)
        return true;
    // A section name cut to its record field would file the measurement under another router.
    if (mKey.size() >= sizeof(mSection->szSection)) {
        LUMOPFDLog(3, "(%s:%d)router key of %d characters does not fit in %d", LUMO_POS, static_cast<int>(mKey.size()),
                   static_cast<int>(sizeof(mSection->szSection)) - 1);
        return false;
    }
    lumo::PfConfNewResult result;
    LUMO_PF_CONF *section = lumo::NewPfConfRecord(mKey.c_str(), result);
    if (section == nullptr) {
        if (result == lumo::PfConfNewResult::NoRecord)
            LUMOPFDLog(3, "(%s:%d)malloc failed", LUMO_POS);
        else
            LUMOPFDLog(3, "(%s:%d)hash malloc failed", LUMO_POS);
        return false;
    }
    // Set on success alone, so after a failed Init the next Store tries again from the start.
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
    if (!Store("fail_ports", WholePortsPrefix(ports, kMaxFailPortsText))) {
        LUMOPFDLog(3, "(%s:%d)set fail ports failed", LUMO_POS);
        return false;
    }
    return true;
}

bool RouterUpnpDBUserWriter::Sync()
{
    // Without a section no value was stored; returning here also leaves an earlier upload file in
    // place.
    if (mSection == nullptr)
        return false;
    // The upload file starts afresh for this router, so the previous one goes first; that it may
    // not exist is no error. The user database below is not cleared.
    unlink(lumo::RootPath(LUMO_UPNP_DB_UPLOAD).c_str());
    int r = VLIBCFileAddSection(LUMO_UPNP_DB_UPLOAD, mSection->szSection, mSection->pHash, 0);
    if (r != 1) {
        syslog(LOG_ERR, "%s:%d fail set section into [%s] ret=%d[0x%04X %s:%d]", LUMO_POS, LUMO_UPNP_DB_UPLOAD, r,
               VLIBC_ERR_TRIPLE);
        return false;
    }
    // Written second: when the upload file fails, the user database stays untouched.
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
    // Counts as success, with neither file written.
    if (record->blNoPortMapped)
        return 0;
    RouterUpnpDBUserWriter writer(FieldText(record->szBrand) + "/" + FieldText(record->szModel) + "/" +
                                  FieldText(record->szVersion));
    if (!writer.SetSupport(FieldText(record->szSupport))) {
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
    // A zero or negative count skips the loop, the text stays empty and the section gets no
    // fail_ports key. Ports 80 and 443 give "80,443".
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
