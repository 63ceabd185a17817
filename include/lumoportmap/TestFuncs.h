/* The command-line tool's actions over the library: each takes the option's argument text, calls
 * one library operation and prints what it got on standard output. 0, or -1 on failure. */
#ifndef LUMOPORTMAP_TESTFUNCS_H
#define LUMOPORTMAP_TESTFUNCS_H

#include "lumoportmap/UpnpCompatibility.h"

/* --set-rules "service;port;preferred router port;tcp|udp;...": the relay rule API, at most nine. */
int TestFuncSetRules(const char *szArg);
/* --set-rules as the command runs it: the relay API's detection first, the rules only when the
 * router is usable. */
int TestFuncSetRulesAfterDetect(const char *szArg);
/* --test-rules "device ports;router ports;tcp|udp;...": a reachability test, at most nine rules. */
int TestFuncTestRules(const char *szArg);
/* --get-router-port "port;tcp|udp;...": the router port of each, at most nine. */
int TestFuncGetRouterPort(const char *szArg);
int TestFuncGenRulesWithServices(const char *szArg);
int TestFuncGenTestRulesByServices(const char *szArg);
int TestFuncGetServicesPfStatus(const char *szArg);
int TestFuncGetList();
int TestFuncUpdateList();
int TestFuncStartTest();
int TestFuncStopTest();
int TestFuncUploadTest();
/* Prints "initialize done: upnp/natpmp", "initialize done: manual" or "initialize failed: N";
 * -1 for the last. */
int TestFuncDetectInit();
int TestFuncIsAnyPortOnUpnpRouter();
/* --check-nat: "router external address: A", "public address: P" and "verdict: V" ("-" for a
 * missing address). */
int TestFuncCheckNat();
/* After a detection: one warning line when the recorded double-NAT check says forwarded ports
 * cannot be reached from the internet; nothing otherwise. */
void PrintNatWarning();
/* --get-pinholes: "[i] (port, protocol) = state seconds-left" per IPv6 pinhole, or
 * "ipv6 pinholes: unavailable (reason)". */
int TestFuncGetPinholes();
void testUpnpCompatibilityProgressCB(const LUMO_ROUTER_TEST_COMPATIBILITY_RESULT *result, void *userData);

#endif
