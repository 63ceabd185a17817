/* Port strings: parsing into ports and device/router pairs, and formatting back. */
#ifndef LUMOPORTMAP_PORTLIST_H
#define LUMOPORTMAP_PORTLIST_H

#include <list>
#include <string>

#include "lumoportmap/LumoTypes.h"

struct VLIBSZLIST;

int LumoParsePorts(int *ports, int capacity, const char *text);
int LumoAllocPortsArray(int **ports, const char *text);
void LumoFreePortsArray(int *ports);
int CountPorts(const char *text);

/* Reads the leading decimal number of text as strtol does (white space and a sign first), without
 * narrowing it; end (when not null) is set behind the digits. False, with value unchanged, when
 * no digit follows. Range-check the value before storing it in an int. */
bool ReadLeadingNumber(const char *text, long &value, const char **end);

int ParsePorts(std::list<int> &ports, const char *text);
int VLibParsePorts(std::list<int> &ports, const char *text);
int ParsePorts(std::list<LUMO_ROUTER_PORT_PAIR> *&pairs, const char *hoskPorts, const char *routerPorts);

int UpdateStrPorts(std::string &text, bool &inRange, int &lastPort, int port, bool forceBreak);
int ToPorts(char *out, int outSize, const std::list<int> &ports);
int ToPorts(char *outHoskPorts, int hoskSize, char *outRouterPorts, int routerSize,
            const std::list<LUMO_ROUTER_PORT_PAIR> &pairs);

const char *ToProtocolString(LUMO_PORTMAP_PROTOCOL protocol);

/* Joins the items of a platform string list with "," ("" for a null list). */
std::string JoinSzList(const VLIBSZLIST *list);
/* Appends item to a comma-separated text. */
void AppendCommaText(std::string &text, const std::string &item);

#endif
