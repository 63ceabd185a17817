// The stop path of a command: SIGINT, SIGTERM and SIGHUP are taken by a thread, which lets the
// running action unwind, undoes what is still on the journal for this process and ends the
// process by the same signal.
#include "lumoplatform/Journal.hpp"

#include "lumoplatform/lumolog.h"

#include <atomic>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace lumo {
namespace journal {

namespace {

// How long the action may take to take back its test mappings (a few exchanges with the
// router) before the process ends anyway; what is left then goes at the next session.
const int kUnwindMs = 15000;
const int kMaxHooks = 8;

std::atomic<void (*)()> gHooks[kMaxHooks];
std::atomic<int> gStopSignal{0};
sigset_t gStopSet;

long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until this process holds no entry that only the action itself can take back (a test
// mapping needs the action's router session), or the time is up. Firewall rules and module
// holds are undone here at once.
void LetTheActionUnwind()
{
    const Process self = Self();
    const long long end = NowMs() + kUnwindMs;
    while (NowMs() < end) {
        std::vector<Entry> entries;
        if (!List(entries))
            return;
        bool held = false;
        for (const Entry &e : entries)
            held = held || (e.owner.pid == self.pid && e.owner.start == self.start && e.kind != kKindIptables &&
                            e.kind != kKindModules);
        if (!held)
            return;
        usleep(100 * 1000);
    }
}

void *WaitForStop(void *)
{
    int signo = 0;
    while (sigwait(&gStopSet, &signo) != 0) {
    }
    gStopSignal.store(signo);
    LUMOPFDLog(5, "(%s:%d)signal %d: stopping, taking back what this run changed", LUMO_POS, signo);
    RequestStop();
    // A worker of its own group would go on changing the router while the action unwinds.
    KillWatchedWorkers();
    LetTheActionUnwind();
    StopAndUndoOwn();
    for (auto &hook : gHooks)
        if (void (*fn)() = hook.load())
            fn();
    signal(signo, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signo);
    _exit(128 + signo);  // not reached: the default action ends the process
}

}  // namespace

bool HandleStopSignals()
{
    sigemptyset(&gStopSet);
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current;
        // A signal the starter ignores (a command run in the background, under nohup) stays
        // ignored.
        if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        sigaddset(&gStopSet, signo);
    }
    if (pthread_sigmask(SIG_BLOCK, &gStopSet, nullptr) != 0)
        return false;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, WaitForStop, nullptr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &gStopSet, nullptr);
        return false;
    }
    pthread_detach(thread);
    return true;
}

void FinishStop()
{
    if (!StopRequested() && gStopSignal.load() == 0)
        return;
    for (;;)
        pause();
}

void AtStop(void (*hook)())
{
    for (auto &slot : gHooks) {
        void (*expected)() = nullptr;
        if (slot.load() == hook || slot.compare_exchange_strong(expected, hook))
            return;
    }
}

}  // namespace journal
}  // namespace lumo
