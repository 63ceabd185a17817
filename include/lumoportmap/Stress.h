/* Simulations of the relay daemon and of rule saves, for exercising the library by hand. */
#ifndef LUMOPORTMAP_STRESS_H
#define LUMOPORTMAP_STRESS_H

/* Detects the router and sets the relay service's TCP ports (none: removes them). The relay rule
 * API's result, or -1. */
int rulesSetSimulate(const int *tcpPorts, int count);
/* A relay request killed at an arbitrary point, then a child that sets, resets and changes the
 * relay ports in turn. The child's exit status as far as it is known without waiting (0 while it
 * runs), or -1. */
int lumorelaydRulesSetSimulate();
/* Detects the router and saves three fixed TCP rules. The save's result, or the detection's. */
int saveRulesSimulate();

#endif
