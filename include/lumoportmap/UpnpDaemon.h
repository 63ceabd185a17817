/* The device's UPnP rule daemon "upnpd", which keeps the saved rules on a UPnP router. */
#ifndef LUMOPORTMAP_UPNPDAEMON_H
#define LUMOPORTMAP_UPNPDAEMON_H

#define LUMO_UPNPD_NAME "upnpd"
#define LUMO_UPNPD_DIR "/usr/lumo/sbin/"
#define LUMO_UPNPD_PID_FILE "/var/run/upnpd.pid"
/* A developer's foreground run; it does not count as the service daemon. */
#define LUMO_UPNPD_DEBUG_CMDLINE "/usr/lumo/sbin/upnpd --debug -p"

/* Stateless: every operation is a function of the class. */
class UpnpDaemon {
public:
    /* True when the service daemon runs (a debug run does not count). */
    static bool IsAlive();
    /* Stops natpmpd when it runs, then reloads upnpd (SIGHUP) or (re)starts it. */
    static bool Start();
    /* Stops every upnpd process; always true. */
    static bool Stop();
};

#endif
