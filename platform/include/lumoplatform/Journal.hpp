// The journal of what the library puts in place for a while: firewall openings, nat redirects,
// kernel-module holds and test mappings on the router. An entry is written before its change is
// made and removed once the change is undone, so what a killed or stopped process left behind
// is known and taken back by the next process that looks.
//
// Entries live in LUMO_JOURNAL_FILE (a section file under the root prefix), updated under the
// lock LUMO_JOURNAL_LOCK_FILE. Each names its owner by pid and the process start time from
// /proc/PID/stat (a pid reused by another program does not pass for the owner), and the
// process that started the owner's line of forks (its origin), so a stopped command can take
// back what its children did.
#ifndef LUMOPLATFORM_JOURNAL_HPP
#define LUMOPLATFORM_JOURNAL_HPP

#include <string>
#include <sys/types.h>
#include <vector>

#define LUMO_JOURNAL_FILE "/var/run/lumoportmap/journal"
#define LUMO_JOURNAL_LOCK_FILE "/var/run/lumoportmap/journal.lock"

namespace lumo {
namespace journal {

// Kinds the platform undoes itself.
extern const char kKindIptables[];  // args: table, chain, rule words (without the operation)
extern const char kKindModules[];   // args: client, module names in load order
// A UPnP test mapping (args: client address, external port, internal port, protocol); only
// the library can undo it, with a router session (see TakeDead).
extern const char kKindUpnpMapping[];

struct Process {
    pid_t pid = 0;
    unsigned long long start = 0;  // start time in clock ticks since boot; 0 when unknown
};

struct Entry {
    long id = 0;
    Process owner;
    Process origin;
    std::string kind;
    std::vector<std::string> args;
};

// The calling process, read from /proc/self/stat.
Process Self();
// True while the process is running (a zombie is not) and started at that time.
bool Alive(const Process &p);

// Every entry on record; false when the journal could not be read.
bool List(std::vector<Entry> &out);

// Undoes and removes the entries of owners that are no longer alive, for the kinds the
// platform knows; entries of other kinds stay for the library's own sweep. Cheap when the
// journal is empty. Called before every operation that makes such changes.
void SweepDead();

// Records a change about to be made and makes it, both under the journal lock: true when
// `make` succeeded (the entry stays until Undo), false (entry removed again) when it failed or
// the process is stopping. *id receives the entry's number.
template <typename Make>
bool Record(const std::string &kind, const std::vector<std::string> &args, long *id, Make make);

// Records a change the caller is about to make outside the journal lock (a router call that
// may take seconds): the entry's number, 0 when it could not be written or the process is
// stopping (then the change must not be made). Forget it once the change is taken back.
long Note(const std::string &kind, const std::vector<std::string> &args);

// Records several changes about to be made outside the journal lock, in one write: their
// entries' numbers in the order given, or none when they could not be written or the process
// is stopping (then none of the changes may be made).
std::vector<long> NoteAll(const std::string &kind, const std::vector<std::vector<std::string>> &argsList);

// Undoes one entry of this process (the platform kinds) and removes it. An opening named by
// another live owner's entry as well stays in place for that owner.
bool Undo(long id);
// Removes an entry whose change the caller took back itself (or never made).
bool Forget(long id);

// Removes several entries in one write.
bool ForgetAll(const std::vector<long> &ids);
// Hands entries over to the next sweep as if their owner had ended: for an action that ends
// without settling what they name (a save that did not write its rule file).
bool Release(const std::vector<long> &ids);

// True when an entry of a live owner names that change.
bool NamedByLiveOwner(const std::string &kind, const std::vector<std::string> &args);

// Entries of a kind whose owners are no longer alive, for a caller that can undo them (the
// UPnP test mappings); each is forgotten by the caller once handled.
std::vector<Entry> DeadOfKind(const std::string &kind);

// The signal path of a command or daemon: from now on nothing new is recorded; the changes of
// this process and of its children (their owners are stopped with SIGKILL first) are undone,
// for the platform kinds. Entries of other kinds (test mappings: the action takes those back
// itself when it sees the stop) stay on record for the next sweep.
void StopAndUndoOwn();
// A worker's process group that the stop path kills (and waits for, up to two seconds) before it
// undoes anything, so that nothing changes behind the undo: for a worker that leads a group of
// its own and holds entries it records itself. Removed again once the worker is reaped; at
// most 8 at a time.
void KillOnStop(pid_t group);
void NoLongerKillOnStop(pid_t group);
// Kills the watched groups now (the stop path's first step; StopAndUndoOwn does it too).
void KillWatchedWorkers();
// Set once a stop was asked for (by a signal or StopAndUndoOwn); long loops of the library
// check it between steps.
bool StopRequested();
void RequestStop();

// A command's handling of SIGINT, SIGTERM and SIGHUP (those not ignored when it starts): a
// thread waits for them; on one, nothing new is recorded and the library's long steps see
// StopRequested(). Test mappings of this process get up to 15 s to be removed by the action
// itself (the compatibility test stops and cleans up); then whatever this process and its
// children still hold is undone, the AtStop hooks run and the process ends by that signal, as it
// would have without the handling. Call it first in main, before any thread starts. False when
// the thread could not start.
bool HandleStopSignals();
// Called by main after its action returned: when a stop is under way, waits for it to end the
// process rather than exiting beside it.
void FinishStop();
// Runs on the stop path after the undo (e.g. clearing the task registry); at most 8 hooks.
void AtStop(void (*hook)());

namespace detail {
bool Begin(const std::string &kind, const std::vector<std::string> &args, long *id);
void End(long id, bool made);
struct Locked {
    Locked();
    ~Locked();
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
    bool ok;
};
}  // namespace detail

template <typename Make>
bool Record(const std::string &kind, const std::vector<std::string> &args, long *id, Make make)
{
    detail::Locked lock;
    long entry = 0;
    if (!lock.ok || !detail::Begin(kind, args, &entry))
        return false;
    bool made = make();
    detail::End(entry, made);
    if (id != nullptr)
        *id = made ? entry : 0;
    return made;
}

}  // namespace journal
}  // namespace lumo

#endif
