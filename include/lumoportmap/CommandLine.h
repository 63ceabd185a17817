/* The developer command-line tool. */
#ifndef LUMOPORTMAP_COMMANDLINE_H
#define LUMOPORTMAP_COMMANDLINE_H

#include <list>

#include "lumoportmap/LumoTypes.h"

extern int tmpACT;
extern int gACT;

/* The tool's main: returns the exit status (0, or -1 after the usage text). */
int LumoPortMapMain(int argc, char *argv[]);
void usage(const char *szProgramName);
void printErr(int code);
void PrintRulesArr(const LUMO_ROUTER_RULE *rules, int nRules);
int TestFuncToPorts(char *out, int outSize, const char *text);
int TestFuncVLibParsePorts(std::list<int> &ports, const char *text);

#endif
