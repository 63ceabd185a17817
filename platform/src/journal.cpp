// The journal of temporary changes: entries written before a change, removed once undone, and
// the sweep that takes back what dead owners left.
#include "lumoplatform/Journal.hpp"

#include "lumoplatform/FileLock.hpp"
#include "lumoplatform/FwRules.hpp"
#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumokmod.h"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/VlibcPtr.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace lumo {
namespace journal {

// Keeps a crash-safe record of temporary changes: an entry is stored before its change is made and
// removed once the change is undone. Every entry names its owner and the origin of the owner's
// fork line by pid and start time, so a later run can tell dead owners from live ones. Iptables
// and modules entries are undone here; entries of other kinds are only kept, listed and forgotten.
// Reads and rewrites of the file go through Locked, which serializes threads by a mutex and
// processes by a file lock. Noting new entries sweeps dead owners first, and a stop request blocks
// new entries before own ones are undone.
const char kKindIptables[] = "iptables";
const char kKindModules[] = "modules";
const char kKindUpnpMapping[] = "upnp mapping";

namespace {

const char kEntrySection[] = "entry";
const char kArgPrefix[] = "arg ";
const size_t kJournalCap = 1024 * 1024;

// Begin and NoteAll refuse new entries once this is set, and nothing here clears it again.
std::atomic<bool> gStopping{false};

// Declared ahead because the initializer of gOrigin calls it.
Process ReadSelf();

// The process that started this line of forks: read when the library is loaded and inherited
// by forked children, which keep it.
Process gOrigin = ReadSelf();

// Pid 0 selects the calling process. An empty result means the process is gone or its stat line
// could not be read.
std::string ReadStat(pid_t pid)
{
    std::string path = pid == 0 ? "/proc/self/stat" : "/proc/" + std::to_string(pid) + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    char buf[1024];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof(buf) - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// State letter and start time (field 22) of a stat line; false when it does not parse.
bool ParseStat(const std::string &stat, char &state, unsigned long long &start)
{
    // The process name in parentheses may itself hold spaces and parentheses, so fields are
    // counted from the last closing one.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size())
        return false;
    state = stat[paren + 2];
    const char *p = stat.c_str() + paren + 2;
    // Fields after the name: state is field 3, start time field 22.
    for (int field = 3; field < 22; ++field) {
        p = strchr(p, ' ');
        if (p == nullptr)
            return false;
        ++p;
    }
    // If no digit was converted, end stays at p and the line counts as unparsable.
    char *end = nullptr;
    start = strtoull(p, &end, 10);
    return end != p;
}

const Process &Origin() { return gOrigin; }

// Missing numbers become 0, so an entry without a pid has an owner that Alive reports as dead.
Entry FromSection(const Section &s)
{
    Entry e;
    auto number = [&](const char *key) -> unsigned long long {
        const std::string *v = FindKey(s.keys, key);
        return v ? strtoull(v->c_str(), nullptr, 10) : 0;
    };
    e.id = static_cast<long>(number("id"));
    e.owner.pid = static_cast<pid_t>(number("pid"));
    e.owner.start = number("start");
    e.origin.pid = static_cast<pid_t>(number("origin pid"));
    e.origin.start = number("origin start");
    if (const std::string *kind = FindKey(s.keys, "kind"))
        e.kind = *kind;
    // Arguments are numbered from 0 without gaps; reading stops at the first missing number, so
    // "arg 0" and "arg 2" alone would yield one argument.
    for (size_t i = 0;; ++i) {
        const std::string *arg = FindKey(s.keys, kArgPrefix + std::to_string(i));
        if (arg == nullptr)
            break;
        e.args.push_back(*arg);
    }
    return e;
}

Section ToSection(const Entry &e)
{
    Section s{kEntrySection, {}};
    SetKey(s.keys, "id", std::to_string(e.id));
    SetKey(s.keys, "pid", std::to_string(e.owner.pid));
    SetKey(s.keys, "start", std::to_string(e.owner.start));
    SetKey(s.keys, "origin pid", std::to_string(e.origin.pid));
    SetKey(s.keys, "origin start", std::to_string(e.origin.start));
    SetKey(s.keys, "kind", e.kind);
    for (size_t i = 0; i < e.args.size(); ++i)
        SetKey(s.keys, kArgPrefix + std::to_string(i), e.args[i]);
    return s;
}

// A missing file is an empty journal and succeeds. Any other read problem must fail, because a
// caller that took it for empty would overwrite the entries still on disk with its next Store.
bool Load(std::vector<Entry> &out)
{
    out.clear();
    std::string text;
    ReadResult r = ReadRegularFileReal(RootPath(LUMO_JOURNAL_FILE), kJournalCap, text);
    if (r == ReadResult::Missing)
        return true;
    if (r != ReadResult::Ok) {
        LUMOPFDLog(3, "(%s:%d)journal %s unreadable", LUMO_POS, LUMO_JOURNAL_FILE);
        return false;
    }
    for (const Section &s : ParseSectionText(text).sections)
        if (s.name == kEntrySection)
            out.push_back(FromSection(s));
    return true;
}

// Replaces the whole file, so the caller must hold the journal lock from its Load up to here, or
// entries added in between are lost.
bool Store(const std::vector<Entry> &entries)
{
    SectionFileData data;
    for (const Entry &e : entries)
        data.sections.push_back(ToSection(e));
    if (!AtomicWriteReal(RootPath(LUMO_JOURNAL_FILE), FormatSectionText(data), 0600)) {
        LUMOPFDLog(3, "(%s:%d)journal %s not written", LUMO_POS, LUMO_JOURNAL_FILE);
        return false;
    }
    return true;
}

// Ids and owners are ignored: two processes that noted the same kind and arguments share one
// change.
bool SameChange(const Entry &a, const Entry &b) { return a.kind == b.kind && a.args == b.args; }

// True when another entry than `e` wants the same change and its owner lives.
bool WantedByOther(const std::vector<Entry> &entries, const Entry &e)
{
    for (const Entry &other : entries)
        if (other.id != e.id && SameChange(other, e) && Alive(other.owner))
            return true;
    return false;
}

// The first argument is the client name, the rest are its modules.
bool UndoModules(const Entry &e)
{
    if (e.args.empty())
        return false;
    SzListPtr list(VLIBCSzListAlloc(static_cast<int>(e.args.size())));
    if (!list)
        return false;
    // Fills the list back to front, so modules are released in reverse: arguments client, a, b
    // give the list b, a. Index 0 is left out as the client.
    for (size_t i = e.args.size(); i-- > 1;) {
        VLIBSZLIST *raw = list.get();
        if (VLIBCSzListPush(&raw, e.args[i].c_str()) < 0)
            return false;
    }
    return VLIBIptablesModRemove(e.args[0].c_str(), list.get()) == 0;
}

bool UndoIptables(const Entry &e)
{
    if (e.args.size() < 3)
        return true;  // nothing a rule could be made of: drop the entry
    // The first two arguments and the remaining ones form the rule; it takes at least one of the
    // latter, hence the minimum of three.
    fw::Rule rule{e.args[0], e.args[1], std::vector<std::string>(e.args.begin() + 2, e.args.end())};
    return fw::RemoveAll(rule);
}

bool IsPlatformKind(const std::string &kind) { return kind == kKindIptables || kind == kKindModules; }

// Undoes a platform entry unless another live owner relies on the same change; true when the
// entry can go.
bool UndoPlatform(const std::vector<Entry> &entries, const Entry &e)
{
    if (e.kind == kKindModules)
        return UndoModules(e);  // a use count: each hold is released on its own
    // Removing the rule would take it from the other owner too. With two live owners of one rule,
    // the first undo only drops its entry and the second removes the rule.
    if (WantedByOther(entries, e))
        return true;
    return UndoIptables(e);
}

// Recursive because locked functions call each other, as Undo calls Forget. It also guards gDepth
// and gFileLock.
std::recursive_mutex gMutex;
int gDepth = 0;
std::unique_ptr<FileLock> gFileLock;

// Undoes the platform entries chosen by `pick`, keeping those that could not be undone.
template <typename Pick>
void UndoWhere(Pick pick)
{
    // Callers hold the journal lock, since the list is loaded, worked through and stored back as a
    // whole.
    std::vector<Entry> entries;
    if (!Load(entries))
        return;
    std::vector<Entry> kept;
    bool changed = false;
    for (const Entry &e : entries) {
        if (!IsPlatformKind(e.kind) || !pick(e)) {
            kept.push_back(e);
            continue;
        }
        changed = true;
        if (!UndoPlatform(entries, e)) {
            // A failed undo keeps its entry, so a later sweep can try again.
            LUMOPFDLog(3, "(%s:%d)journal entry %ld (%s of pid %d) could not be undone", LUMO_POS, e.id,
                       e.kind.c_str(), static_cast<int>(e.owner.pid));
            kept.push_back(e);
        }
    }
    if (changed)
        Store(kept);
}

// A cheap look without the lock, which spares callers the locking when there is nothing to do. A
// path that cannot be examined counts as empty.
bool JournalEmpty()
{
    struct stat st;
    std::string path = RootPath(LUMO_JOURNAL_FILE);
    return lstat(path.c_str(), &st) != 0 || st.st_size == 0;
}

// A forked child of the library whose caller was just killed dies of its parent-death signal,
// which may take a moment (a write in progress): it is given up to two seconds, so that the
// next run right after a kill does not leave that child's openings to a later sweep.
void LetOrphansDie()
{
    std::vector<Entry> entries;
    if (!Load(entries))
        return;
    std::vector<Process> orphans;
    // Picks forked children, whose pid differs from their origin's, that still run although the
    // origin is dead. The calling process is left out, as it would wait for itself.
    for (const Entry &e : entries)
        if (e.owner.pid != getpid() && e.owner.pid != e.origin.pid && !Alive(e.origin) && Alive(e.owner))
            orphans.push_back(e.owner);
    // At most 40 rounds of 50 ms make the two seconds; the loop ends early once no orphan is left.
    for (int i = 0; i < 40 && !orphans.empty(); ++i) {
        usleep(50 * 1000);
        std::vector<Process> left;
        for (const Process &p : orphans)
            if (Alive(p))
                left.push_back(p);
        orphans.swap(left);
    }
}

// One above the highest id present: 3 and 7 give 8, an empty journal gives 1. So 0 is free to mean
// failure, and an id can be handed out again once the highest entry is gone.
long NextId(const std::vector<Entry> &entries)
{
    long max = 0;
    for (const Entry &e : entries)
        max = e.id > max ? e.id : max;
    return max + 1;
}

Process ReadSelf()
{
    Process p;
    p.pid = getpid();
    char state = 0;
    ParseStat(ReadStat(0), state, p.start);
    return p;
}

}  // namespace

// Read afresh on each call, so a forked child gets its own identity while Origin still names the
// process that loaded the library.
Process Self() { return ReadSelf(); }

// A pid alone can be reused by a later process, so the start time must match too. A start of 0
// means unknown and accepts whichever process has the pid.
bool Alive(const Process &p)
{
    if (p.pid <= 0)
        return false;
    std::string stat = ReadStat(p.pid);
    char state = 0;
    unsigned long long start = 0;
    if (stat.empty() || !ParseStat(stat, state, start))
        return false;
    // Zombies and dead processes still have a stat line but can do no more work.
    if (state == 'Z' || state == 'X')
        return false;
    return p.start == 0 || start == p.start;
}

namespace detail {

Locked::Locked()
{
    gMutex.lock();
    // Only the outermost level takes the file lock; nested ones share it and its outcome, so a
    // failed lock stays failed until the outermost level ends.
    if (gDepth++ == 0) {
        std::string path = RootPath(LUMO_JOURNAL_LOCK_FILE);
        MakeParentDirsReal(path);
        gFileLock.reset(new FileLock(path));
        if (!gFileLock->Held())
            LUMOPFDLog(3, "(%s:%d)journal lock %s not held", LUMO_POS, LUMO_JOURNAL_LOCK_FILE);
    }
    ok = gFileLock && gFileLock->Held();
}

Locked::~Locked()
{
    // The file lock goes before the mutex, so another thread cannot enter while gFileLock is being
    // reset.
    if (--gDepth == 0)
        gFileLock.reset();
    gMutex.unlock();
}

// Expects the caller to hold Locked. The id is set only after the entry is on disk, so on success
// the caller may make its change.
bool Begin(const std::string &kind, const std::vector<std::string> &args, long *id)
{
    if (gStopping.load())
        return false;
    // Must precede Load, because the sweep rewrites the file and a list loaded earlier would bring
    // swept entries back.
    SweepDead();
    std::vector<Entry> entries;
    if (!Load(entries))
        return false;
    Entry e;
    e.id = NextId(entries);
    e.owner = Self();
    e.origin = Origin();
    e.kind = kind;
    e.args = args;
    entries.push_back(e);
    if (!Store(entries))
        return false;
    *id = e.id;
    return true;
}

// A change that was made keeps its entry until it is undone; one that failed has nothing to undo.
void End(long id, bool made)
{
    if (!made)
        Forget(id);
}

}  // namespace detail

// Returns the new entry's id, or 0 when nothing was recorded.
long Note(const std::string &kind, const std::vector<std::string> &args)
{
    detail::Locked lock;
    long id = 0;
    if (!lock.ok || !detail::Begin(kind, args, &id))
        return 0;
    return id;
}

// Records all entries with a single write, so either each gets an id, in the order of argsList, or
// the result is empty.
std::vector<long> NoteAll(const std::string &kind, const std::vector<std::vector<std::string>> &argsList)
{
    std::vector<long> ids;
    if (argsList.empty())
        return ids;
    detail::Locked lock;
    if (!lock.ok || gStopping.load())
        return ids;
    SweepDead();
    std::vector<Entry> entries;
    if (!Load(entries))
        return ids;
    long next = NextId(entries);
    const Process self = Self();
    for (const auto &args : argsList) {
        Entry e;
        e.id = next++;
        e.owner = self;
        e.origin = Origin();
        e.kind = kind;
        e.args = args;
        entries.push_back(e);
        ids.push_back(e.id);
    }
    if (!Store(entries))
        ids.clear();
    return ids;
}

bool List(std::vector<Entry> &out)
{
    detail::Locked lock;
    return lock.ok && Load(out);
}

// Undoes platform entries of dead owners. Other kinds stay in the journal for DeadOfKind to
// report.
void SweepDead()
{
    if (JournalEmpty())
        return;
    detail::Locked lock;
    if (!lock.ok)
        return;
    LetOrphansDie();
    UndoWhere([](const Entry &e) { return !Alive(e.owner); });
}

// An id no longer in the journal counts as undone. Entries of other than platform kinds are only
// forgotten here; taking back their change is up to the caller.
bool Undo(long id)
{
    if (id <= 0)
        return false;
    detail::Locked lock;
    std::vector<Entry> entries;
    if (!lock.ok || !Load(entries))
        return false;
    for (const Entry &e : entries) {
        if (e.id != id)
            continue;
        if (IsPlatformKind(e.kind) && !UndoPlatform(entries, e))
            return false;
        // Forget rewrites the file from a fresh load; returning at once also ends the use of the
        // list loaded above.
        return Forget(id);
    }
    return true;
}

namespace {

bool Listed(const std::vector<long> &ids, long id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Loads the entries under the journal lock, lets `change` edit them and stores them when it
// says it changed something.
template <typename Change>
bool Rewrite(Change change)
{
    detail::Locked lock;
    std::vector<Entry> entries;
    if (!lock.ok || !Load(entries))
        return false;
    // An unchanged journal is not written and counts as success.
    return !change(entries) || Store(entries);
}

}  // namespace

bool Forget(long id) { return ForgetAll({id}); }

// Succeeds also when none of the ids is present.
bool ForgetAll(const std::vector<long> &ids)
{
    if (ids.empty())
        return true;
    return Rewrite([&ids](std::vector<Entry> &entries) {
        size_t before = entries.size();
        auto listed = [&ids](const Entry &e) { return Listed(ids, e.id); };
        entries.erase(std::remove_if(entries.begin(), entries.end(), listed), entries.end());
        return entries.size() != before;
    });
}

// Gives up ownership without removing the entries. An owner with pid 0 counts as dead, so a later
// sweep undoes the platform kinds.
bool Release(const std::vector<long> &ids)
{
    if (ids.empty())
        return true;
    return Rewrite([&ids](std::vector<Entry> &entries) {
        bool changed = false;
        for (Entry &e : entries) {
            if (Listed(ids, e.id)) {
                e.owner = Process();
                changed = true;
            }
        }
        return changed;
    });
}

// False also when the journal cannot be locked or read, so it does not prove that nobody holds the
// change.
bool NamedByLiveOwner(const std::string &kind, const std::vector<std::string> &args)
{
    std::vector<Entry> entries;
    if (!List(entries))
        return false;
    for (const Entry &e : entries)
        if (e.kind == kind && e.args == args && Alive(e.owner))
            return true;
    return false;
}

// The result is a snapshot: the lock is released before the owners are checked.
std::vector<Entry> DeadOfKind(const std::string &kind)
{
    std::vector<Entry> dead;
    if (JournalEmpty())
        return dead;
    std::vector<Entry> entries;
    if (!List(entries))
        return dead;
    for (const Entry &e : entries)
        if (e.kind == kind && !Alive(e.owner))
            dead.push_back(e);
    return dead;
}

void RequestStop() { gStopping.store(true); }

bool StopRequested() { return gStopping.load(); }

namespace {

const int kMaxGroups = 8;
// Each slot holds a process group id, or 0 when free. Atomics let groups be added and removed
// without a lock.
std::atomic<pid_t> gGroups[kMaxGroups];

}  // namespace

// Kills the workers' groups and waits up to two seconds for each leader to be gone (a zombie is).
void KillWatchedWorkers()
{
    std::vector<pid_t> leaders;
    for (auto &slot : gGroups) {
        pid_t group = slot.load();
        // The negative pid signals the whole group. The check above matters because 0 would signal
        // the caller's own group.
        if (group > 0 && kill(-group, SIGKILL) == 0)
            leaders.push_back(group);
    }
    for (int i = 0; i < 40 && !leaders.empty(); ++i) {
        std::vector<pid_t> left;
        // Only the pid is known here, so the start time is passed as 0, which Alive takes as
        // unknown.
        for (pid_t p : leaders)
            if (Alive(Process{p, 0}))
                left.push_back(p);
        leaders.swap(left);
        if (!leaders.empty())
            usleep(50 * 1000);
    }
}

void KillOnStop(pid_t group)
{
    for (auto &slot : gGroups) {
        pid_t expected = 0;
        // Claims the slot only if it is still free, so two threads cannot take the same one. A
        // failed exchange overwrites expected, hence its reset in each round.
        if (slot.compare_exchange_strong(expected, group))
            return;
    }
    LUMOPFDLog(3, "(%s:%d)no room to watch the worker group %d", LUMO_POS, static_cast<int>(group));
}

// Clears each slot that holds the group; an unknown group changes nothing.
void NoLongerKillOnStop(pid_t group)
{
    for (auto &slot : gGroups) {
        pid_t expected = group;
        slot.compare_exchange_strong(expected, 0);
    }
}

void StopAndUndoOwn()
{
    // Set first, so this process can record no new change while the old ones are being undone.
    RequestStop();
    KillWatchedWorkers();
    if (JournalEmpty())
        return;
    detail::Locked lock;
    std::vector<Entry> entries;
    if (!lock.ok || !Load(entries))
        return;
    const Process self = Self();
    const Process &origin = Origin();
    auto mine = [&](const Entry &e) {
        bool sameOwner = e.owner.pid == self.pid && e.owner.start == self.start;
        // Forked processes inherit the origin, so a match covers entries made by any process of
        // the same fork line.
        bool myChild = e.origin.pid == origin.pid && e.origin.start == origin.start;
        return sameOwner || myChild;
    };
    // A child still at work would make changes behind the undo.
    for (const Entry &e : entries)
        if (mine(e) && e.owner.pid != self.pid && Alive(e.owner))
            kill(e.owner.pid, SIGKILL);
    // Runs inside the lock taken above and loads the journal again; entries of dead strangers are
    // swept along with the own ones.
    UndoWhere([&](const Entry &e) { return mine(e) || !Alive(e.owner); });
}

}  // namespace journal
}  // namespace lumo
