// The router's own view of its mappings, read with miniupnpc's `upnpc -l` (not with the library
// under test), and mappings made by another LAN host (the router's own LAN address).
#ifndef LUMO_TESTS_INTEGRATION_ROUTERTABLE_HPP
#define LUMO_TESTS_INTEGRATION_ROUTERTABLE_HPP

#include <string>
#include <vector>

namespace lumoit {

struct RouterMapping {
    std::string protocol;  // "TCP" or "UDP"
    int externalPort = 0;
    std::string client;
    int internalPort = 0;
    std::string description;
};

std::vector<RouterMapping> RouterMappings();
// The mapping of that external port, or null.
const RouterMapping *FindMapping(const std::vector<RouterMapping> &rows, const std::string &protocol,
                                 int externalPort);
std::string Describe(const std::vector<RouterMapping> &rows);

// Maps externalPort to the router's own LAN address, so that another host holds it. 0 on success.
int AddOtherHostMapping(int externalPort, int internalPort, const std::string &protocol);
// Maps externalPort to the device with upnpc, as another program of the device would. 0 on success.
int AddDeviceMappingWithUpnpc(int externalPort, int internalPort, const std::string &protocol);
// Removes any mapping of the port, whoever asked for it (from the owner's side). Ignores failures.
void RemoveMappingEverywhere(int externalPort, const std::string &protocol);

// The device description as the router serves it, fetched with curl.
std::string FetchDescription();
// Text of the first <tag> element of a document (enough for miniupnpd's root device, which
// lists its identity before any embedded device).
std::string FirstElementText(const std::string &xml, const std::string &tag);

}  // namespace lumoit

#endif
