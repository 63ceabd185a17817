/* The command-line tool's actions over the library: each takes the option's argument text, calls
 * one library operation and prints what it got on standard output. 0, or -1 on failure. */
#ifndef LUMOPORTMAP_TESTFUNCS_H
#define LUMOPORTMAP_TESTFUNCS_H

int TestFuncGenRulesWithServices(const char *szArg);
int TestFuncGenTestRulesByServices(const char *szArg);
int TestFuncGetServicesPfStatus(const char *szArg);
int TestFuncGetList();
int TestFuncUpdateList();

#endif
