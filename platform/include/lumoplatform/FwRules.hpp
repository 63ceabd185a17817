// Temporary iptables rules of the device firewall, made through the journal: a rule is on
// record before it is inserted, an opening inserts only what is missing (so repeated or
// concurrent openings never stack copies), and a closing removes every copy unless another
// live owner still holds the same opening.
#ifndef LUMOPLATFORM_FWRULES_HPP
#define LUMOPLATFORM_FWRULES_HPP

#include <string>
#include <vector>

#define LUMO_IPTABLES "/sbin/iptables"
#define LUMO_IPTABLES_RESTORE "/sbin/iptables-restore"

namespace lumo {
namespace fw {

struct Rule {
    std::string table;               // "filter", "nat"
    std::string chain;               // "INPUT_FIREWALL", "PREROUTING"
    std::vector<std::string> words;  // the rule after the chain, e.g. {"-p", "udp", ..., "-j", "ACCEPT"}
};

// "-t TABLE OP CHAIN WORDS" as one text, for messages.
std::string Text(const Rule &rule, const char *op);
// iptables -C: true when the rule is in place.
bool Present(const Rule &rule);
// Deletes every copy of the rule; true when none is left.
bool RemoveAll(const Rule &rule);

// Opens a set of rules, all or nothing: each is journalled, and the missing ones are inserted
// at the top of their chains in one iptables-restore --noflush run when that program is there
// (else one iptables run each). ids receives one journal entry per rule. False (nothing left
// open, nothing left on record) on failure; *failedIndex then names the rule whose insertion
// failed (-1 when it was the journal).
bool OpenSet(const std::vector<Rule> &rules, std::vector<long> &ids, int *failedIndex = nullptr);
// Closes what OpenSet opened; ids is emptied. False when a rule could not be removed (it
// stays on record for the next sweep; *failedIndex names the first such rule).
bool CloseSet(std::vector<long> &ids, int *failedIndex = nullptr);
// Removes every copy of the rules that no live owner's journal entry names (a closing by a
// process that holds no entry of its own).
bool RemoveUnclaimed(const std::vector<Rule> &rules, int *failedIndex = nullptr);

// One opening for a scope.
class Opening {
public:
    explicit Opening(const std::vector<Rule> &rules) : open_(OpenSet(rules, ids_)) {}
    ~Opening() { Close(); }
    Opening(const Opening &) = delete;
    Opening &operator=(const Opening &) = delete;
    bool IsOpen() const { return open_; }
    bool Close()
    {
        if (!open_)
            return true;
        open_ = false;
        return CloseSet(ids_);
    }

private:
    std::vector<long> ids_;
    bool open_;
};

}  // namespace fw
}  // namespace lumo

#endif
