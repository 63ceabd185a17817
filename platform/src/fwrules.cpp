// Journalled temporary iptables rules: idempotent openings, closings that remove every copy.
#include "lumoplatform/FwRules.hpp"

#include "lumoplatform/Journal.hpp"
#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/UniqueFd.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/vlibc.h"

#include <cstdlib>
#include <map>
#include <unistd.h>

namespace lumo {
namespace fw {

namespace {

// More copies than any run of ours could have stacked: the bound only stops a firewall that
// keeps answering "present" after each delete.
const int kMaxCopies = 64;
const char kRestoreTemplate[] = "/var/run/lumoportmap/fwrestore.XXXXXX";

// Every word becomes an argument of its own, so a word with spaces stays whole. The position,
// where given, must come right after the chain. Callers treat 0 as success.
int Run(const Rule &rule, const char *op, const char *position = nullptr)
{
    std::vector<const char *> argv = {LUMO_IPTABLES, "-t", rule.table.c_str(), op, rule.chain.c_str()};
    if (position != nullptr)
        argv.push_back(position);
    for (const std::string &w : rule.words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    return VLIBCExecv(LUMO_IPTABLES, const_cast<char *const *>(argv.data()), 1);
}

// OpenSet records rules in this form and RemoveUnclaimed looks them up in it, so both must keep
// using this one layout.
std::vector<std::string> JournalArgs(const Rule &rule)
{
    std::vector<std::string> args = {rule.table, rule.chain};
    args.insert(args.end(), rule.words.begin(), rule.words.end());
    return args;
}

// A word iptables-restore would split or misread; such a rule goes the single-run way.
bool PlainWord(const std::string &w)
{
    if (w.empty())
        return false;
    for (char c : w)
        if (c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == '#')
            return false;
    return true;
}

// The restore format wants one block per table, so the lines are grouped first. A filter rule for
// INPUT with the words -p tcp becomes "*filter", "-I INPUT -p tcp", "COMMIT". Text is left
// unchanged when a word is not plain.
bool RestoreText(const std::vector<const Rule *> &rules, std::string &text)
{
    std::map<std::string, std::string> byTable;
    for (const Rule *rule : rules) {
        std::string line = "-I " + rule->chain;
        for (const std::string &w : rule->words) {
            if (!PlainWord(w))
                return false;
            line += " " + w;
        }
        byTable[rule->table] += line + "\n";
    }
    for (const auto &table : byTable)
        text += "*" + table.first + "\n" + table.second + "COMMIT\n";
    return true;
}

// One iptables-restore run for the whole set; false when the program is missing or failed
// (it commits a table whole or not at all).
bool InsertByRestore(const std::vector<const Rule *> &rules)
{
    std::string text;
    std::string program = RootPath(LUMO_IPTABLES_RESTORE);
    // Both tests come before anything is changed, so the caller can still fall back to single
    // runs.
    if (access(program.c_str(), X_OK) != 0 || !RestoreText(rules, text))
        return false;
    std::string path = RootPath(kRestoreTemplate);
    if (!MakeParentDirsReal(path))
        return false;
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    UniqueFd fd(mkstemp(name.data()));
    if (fd.get() < 0)
        return false;
    bool written = WriteAllFd(fd.get(), text.data(), text.size());
    // Without --noflush the listed tables would lose their existing rules.
    const char *argv[] = {LUMO_IPTABLES_RESTORE, "--noflush", name.data(), nullptr};
    bool ok = written && VLIBCExecv(LUMO_IPTABLES_RESTORE, const_cast<char *const *>(argv), 1) == 0;
    unlink(name.data());
    return ok;
}

// Returns the first rule that failed, or nullptr. The rules before it stay inserted; OpenSet takes
// them back.
const Rule *InsertEach(const std::vector<const Rule *> &rules)
{
    for (const Rule *rule : rules)
        if (Run(*rule, "-I") != 0)
            return rule;
    return nullptr;
}

}  // namespace

std::string Text(const Rule &rule, const char *op)
{
    std::string text = "-t " + rule.table + " " + op + " " + rule.chain;
    for (const std::string &w : rule.words)
        text += " " + w;
    return text;
}

// Any result but 0 counts as absent, a failed run of the program included.
bool Present(const Rule &rule) { return Run(rule, "-C") == 0; }

// One -D deletes one copy, so the rule is checked again after each. Two copies take three checks
// and two deletions. At the bound, a last check decides the result.
bool RemoveAll(const Rule &rule)
{
    for (int i = 0; i < kMaxCopies; ++i) {
        if (!Present(rule))
            return true;
        if (Run(rule, "-D") != 0)
            return false;  // the caller names the failure
    }
    return !Present(rule);
}

// On success ids holds one journal id per rule, in the same order; on failure it is empty.
// failedIndex names a rule only when its insertion failed and stays -1 when the lock or the
// journal did.
bool OpenSet(const std::vector<Rule> &rules, std::vector<long> &ids, int *failedIndex)
{
    ids.clear();
    if (failedIndex != nullptr)
        *failedIndex = -1;
    journal::detail::Locked lock;
    if (!lock.ok)
        return false;
    std::vector<const Rule *> missing;
    bool recorded = true;
    for (const Rule &rule : rules) {
        long id = 0;
        // Recorded before it is inserted, so a process that dies in between leaves a record behind
        // and not an unknown rule.
        if (!journal::detail::Begin(journal::kKindIptables, JournalArgs(rule), &id)) {
            recorded = false;
            break;
        }
        ids.push_back(id);
        // A rule already in place is not stacked a second time, but the record above still claims
        // it for this set.
        if (!Present(rule))
            missing.push_back(&rule);
    }
    if (recorded && (missing.empty() || InsertByRestore(missing)))
        return true;
    if (recorded) {
        // Single runs also serve rules with words the restore format cannot carry, and they show
        // which rule fails.
        const Rule *failed = InsertEach(missing);
        if (failed == nullptr)
            return true;
        // The pointers in missing lead into rules, so the difference is the caller's index. If
        // rule 0 was present and rule 2 fails, this gives 2, though it is the second one missing.
        if (failedIndex != nullptr)
            *failedIndex = static_cast<int>(failed - rules.data());
    }
    // Whole or nothing: what this set inserted goes again (unless another owner holds it).
    CloseSet(ids);
    return false;
}

// Goes on after a failure so that the remaining rules are still undone; failedIndex keeps the
// first failure. ids is empty afterwards in either case.
bool CloseSet(std::vector<long> &ids, int *failedIndex)
{
    if (failedIndex != nullptr)
        *failedIndex = -1;
    bool ok = true;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (journal::Undo(ids[i]))
            continue;
        if (ok && failedIndex != nullptr)
            *failedIndex = static_cast<int>(i);
        ok = false;
    }
    ids.clear();
    return ok;
}

}  // namespace fw
}  // namespace lumo

namespace lumo {
namespace fw {

// The lock covers both the ownership check and the removal, so no claim made under it can slip in
// between. A rule that a live owner names stays and counts as success.
bool RemoveUnclaimed(const std::vector<Rule> &rules, int *failedIndex)
{
    if (failedIndex != nullptr)
        *failedIndex = -1;
    journal::detail::Locked lock;
    if (!lock.ok)
        return false;
    bool ok = true;
    for (size_t i = 0; i < rules.size(); ++i) {
        if (journal::NamedByLiveOwner(journal::kKindIptables, JournalArgs(rules[i])) || RemoveAll(rules[i]))
            continue;
        if (ok && failedIndex != nullptr)
            *failedIndex = static_cast<int>(i);
        ok = false;
    }
    return ok;
}

}  // namespace fw
}  // namespace lumo
