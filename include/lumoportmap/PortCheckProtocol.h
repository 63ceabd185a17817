/* What the device's rule tester and the port-check server (portcheckd) agree on: the size of a
 * request and how many requests one device may have in progress. Both sides read these values
 * from here, so neither can ask for more than the other allows.
 *
 * A request is one TCP connection carrying router ports joined by "," ("-" in front of a UDP
 * port). The server holds a request until every TCP port was reached or gave up and every UDP
 * datagram went out twice; a device keeps at most LUMO_PORTCHECK_REQUESTS_AT_ONCE of them in
 * progress and opens at most LUMO_PORTCHECK_REQUESTS_PER_MINUTE in any minute. */
#ifndef LUMOPORTMAP_PORTCHECKPROTOCOL_H
#define LUMOPORTMAP_PORTCHECKPROTOCOL_H

/* Ports one request may name, and the longest request text with its line end. */
#define LUMO_PORTCHECK_MAX_PORTS 125
#define LUMO_PORTCHECK_MAX_REQUEST_BYTES 1024
/* Requests of one device address in progress at once, and started per minute. */
#define LUMO_PORTCHECK_REQUESTS_AT_ONCE 4
#define LUMO_PORTCHECK_REQUESTS_PER_MINUTE 30
/* The server's timing: the UDP datagrams' repeat, one TCP probe's time, one request's time. */
#define LUMO_PORTCHECK_UDP_REPEAT_MS 1000
#define LUMO_PORTCHECK_PROBE_TIMEOUT_MS 3000
#define LUMO_PORTCHECK_REQUEST_TIMEOUT_MS 30000

#endif
