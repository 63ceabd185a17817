// What the rule daemons keep on the router: one mapping per router port of each enabled rule of
// the rule file, and the difference between two reads of it.
#ifndef LUMO_RULED_KEPTRULES_HPP
#define LUMO_RULED_KEPTRULES_HPP

#include "lumoportmap/LumoTypes.h"

#include <string>
#include <vector>

namespace ruled {

struct KeptMapping {
    std::string ruleId;
    LUMO_PORTMAP_PROTOCOL protocol = LUMO_PORTMAP_PROTOCOL_TCP;
    int hoskPort = 0;
    int routerPort = 0;

    // A mapping is known on the router by its router port and protocol.
    std::string Key() const;
    // "rule 7: TCP 8080 -> 80", for messages.
    std::string Describe() const;
    const char *ProtocolText() const;  // "tcp" or "udp", as the clients take it
    bool operator==(const KeptMapping &o) const;
};

// The enabled rules of the rule file, in file order; a rule that does not convert is left out
// (logged). False (logged) when the file cannot be read; out is then left as it was.
bool ReadKeptMappings(std::vector<KeptMapping> &out);

struct RuleDiff {
    std::vector<KeptMapping> added;      // new, or changed (another device port or rule)
    std::vector<KeptMapping> removed;    // gone, or the old form of a changed one
    std::vector<KeptMapping> unchanged;
};

RuleDiff DiffMappings(const std::vector<KeptMapping> &before, const std::vector<KeptMapping> &after);

}  // namespace ruled

#endif
