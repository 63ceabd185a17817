/* The device's NAT-PMP rule daemon "natpmpd", which keeps the saved rules on a NAT-PMP router. */
#ifndef LUMOPORTMAP_NATPMPDAEMON_H
#define LUMOPORTMAP_NATPMPDAEMON_H

#define LUMO_NATPMPD_NAME "natpmpd"
#define LUMO_NATPMPD_DIR "/usr/lumo/sbin/"
#define LUMO_NATPMPD_PID_FILE "/var/run/natpmpd.pid"

/* Stateless: every operation is a function of the class. */
class NatpmpDaemon {
public:
    static bool IsAlive();
    /* Stops upnpd when it runs, then reloads natpmpd (SIGHUP) or (re)starts it. */
    static bool Start();
    /* Stops every natpmpd process; always true. */
    static bool Stop();
};

#endif
