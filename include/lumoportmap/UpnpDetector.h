/* UPnP detection of the router at the default gateway: whether it answers as an Internet
 * Gateway Device, its brand, model and version, its support in the UPnP router database and a
 * fitting router-script entry. The findings are text properties of the task "@system" /
 * ".upnp_detector", readable from any process through the static getters. */
#ifndef LUMOPORTMAP_UPNPDETECTOR_H
#define LUMOPORTMAP_UPNPDETECTOR_H

#include <string>

#include "lumoplatform/lumoupnp.h"

#define LUMO_UPNP_DETECTOR_TASK ".upnp_detector"
/* Marker file: the support reads as "unknown" whatever was detected. */
#define LUMO_DEBUG_UPNP_NOT_IN_DB "/tmp/debug_pf_upnp_not_in_db"

/* The process-wide UPnP client record of the detector, released by a process-exit handler. */
extern LUMO_UPnP_t *lumoUpnp;

class UpnpDetector {
public:
    /* Clears the previous result. */
    UpnpDetector();
    ~UpnpDetector();

    /* Runs the detection: 1 when the support came from the UPnP router database, else 0. Only
     * one Start may run in a process at a time (lumoUpnp). */
    int Start();

    static std::string GetStr(const std::string &name);
    static std::string GetSupportUpnp();
    static std::string GetBrand();
    static std::string GetModel();
    static std::string GetVersion();
    static std::string GetPfPath();
    static bool IsAbleToGetBrandModelVersion();
};

#endif
