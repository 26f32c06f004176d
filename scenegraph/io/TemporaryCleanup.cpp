/*
 * Keeps a fixed table of file paths that a signal handler unlinks before the signal takes its
 * former effect. The constructor claims a slot, fills it and arms it, and the destructor frees it.
 * The atomic state of each slot is all that the handler and the registering threads use to
 * coordinate.
 */
#include "scenegraph/io/TemporaryCleanup.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace osg {

namespace {

constexpr int slotCount = 64;
// The handler acts on armed slots only, so it does not unlink a path that is still being copied
// in.
enum SlotState : int { freeSlot = 0, filling = 1, armed = 2 };

struct Slot {
    std::atomic<int> state{freeSlot};
    char path[PATH_MAX];
};

Slot slots[slotCount];

constexpr int guardedSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous[sizeof guardedSignals / sizeof guardedSignals[0]];

void unlinkRegistered(int signal, siginfo_t* info, void* context)
{
    // unlink may change errno, and the interrupted code may be about to read it.
    int savedErrno = errno;
    for (Slot& slot : slots)
        if (slot.state.load() == armed)
            ::unlink(slot.path);
    for (size_t i = 0; i < sizeof guardedSignals / sizeof guardedSignals[0]; ++i) {
        if (guardedSignals[i] != signal)
            continue;
        const struct sigaction& before = previous[i];
        // The flag tells which of the two handler members is in use, since they may share storage.
        if (before.sa_flags & SA_SIGINFO) {
            if (before.sa_sigaction) {
                before.sa_sigaction(signal, info, context);
                errno = savedErrno;
                return;
            }
        } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
            before.sa_handler(signal);
            errno = savedErrno;
            return;
        }
        // The default action, now that nothing is left behind: the signal
        // stays blocked until this handler returns, then ends the process.
        ::sigaction(signal, &before, nullptr);
        ::raise(signal);
    }
    errno = savedErrno;
}

void installHandlers()
{
    for (size_t i = 0; i < sizeof guardedSignals / sizeof guardedSignals[0]; ++i) {
        struct sigaction current {};
        ::sigaction(guardedSignals[i], nullptr, &current);
        // A program that ignores the signal is not ended by it.
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN)
            continue;
        // Saved before our handler is installed, so a signal arriving right afterwards finds the
        // action to pass on to.
        previous[i] = current;
        struct sigaction ours {};
        ours.sa_sigaction = unlinkRegistered;
        ours.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&ours.sa_mask);
        ::sigaction(guardedSignals[i], &ours, nullptr);
    }
}

}  // namespace

TemporaryCleanup::TemporaryCleanup(const std::string& path)
{
    static std::once_flag installed;
    // A second installation would record our own handler as the previous one, and it would then
    // call itself without end.
    std::call_once(installed, installHandlers);
    if (path.size() >= PATH_MAX)
        return;
    for (int i = 0; i < slotCount; ++i) {
        int expected = freeSlot;
        // The exchange lets only one thread claim a free slot. If all 64 are taken, _slot stays -1
        // and the destructor does nothing.
        if (!slots[i].state.compare_exchange_strong(expected, filling))
            continue;
        std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
        // Armed only after the whole path, with its terminating NUL, is in place.
        slots[i].state.store(armed);
        _slot = i;
        return;
    }
}

TemporaryCleanup::~TemporaryCleanup()
{
    if (_slot >= 0)
        slots[_slot].state.store(freeSlot);
}

}  // namespace osg
