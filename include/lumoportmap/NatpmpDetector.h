/* NAT-PMP detection: the gateway counts as a NAT-PMP router when the multicast DNS service lists
 * it as an AirPort base station and the UPnP router database supports AirPort routers, or else
 * when the gateway itself answers a NAT-PMP public-address request (property "natpmp_source" =
 * "gateway"; no brand: the UPnP description names it when there is one). The findings are text
 * properties of the task "@system" / ".natpmp_detector". */
#ifndef LUMOPORTMAP_NATPMPDETECTOR_H
#define LUMOPORTMAP_NATPMPDETECTOR_H

#include <string>

#define LUMO_NATPMP_DETECTOR_TASK ".natpmp_detector"
/* Written by the multicast DNS service when it starts: one section per AirPort device, named by
 * its address, with the key "name". */
#define SZF_AIRPORT_LIST "/tmp/airport.tcp.local"
#define LUMO_MDNS_SERVICE "avahi"
/* Checks for the AirPort list, one second apart. */
#define LUMO_AIRPORT_LIST_CHECKS 6

class NatpmpDetector {
public:
    /* Clears the previous result. */
    NatpmpDetector();
    ~NatpmpDetector();

    /* 1 when the support came from the UPnP router database (an AirPort), else 0 (also when the
     * gateway answered NAT-PMP: the caller then waits for the UPnP side, which names the brand). */
    int Start(const char *szGatewayIP);

    static std::string GetStr(const std::string &name);
    static std::string GetSupportNatpmp();
    static std::string GetUserSettingName();
    static std::string GetBrand();
    static std::string GetModel();
    static std::string GetVersion();
    /* "gateway" when the support came from the gateway's own NAT-PMP answer, "" otherwise. */
    static std::string GetSource();
};

#endif
