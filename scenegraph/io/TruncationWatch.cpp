#include "scenegraph/io/TruncationWatch.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace osg {

namespace {

// The signal handler cannot lock or allocate, so the watched ranges live in a
// fixed table of atomics: a slot is claimed, filled, then published.
enum SlotState : int { freeSlot, fillingSlot, liveSlot };

struct Slot {
    std::atomic<int> state{freeSlot};
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> hit{false};
    // The flag of the read the mapping was made in, kept alive by the watch.
    std::atomic<std::atomic<bool>*> scope{nullptr};
};

constexpr int slotCount = 256;
Slot slots[slotCount];
struct sigaction previousAction;
std::uintptr_t pageSize = 4096;

bool coverWithZeros(std::uintptr_t address)
{
    for (Slot& slot : slots) {
        if (slot.state.load(std::memory_order_acquire) != liveSlot)
            continue;
        std::uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
        std::uintptr_t end = slot.end.load(std::memory_order_relaxed);
        if (address < begin || address >= end)
            continue;
        // Everything from the faulting page on lies past the file's new end:
        // anonymous pages in its place read as zeros. The system call is made
        // directly so that no interposed mmap runs inside the handler.
        std::uintptr_t page = address & ~(pageSize - 1);
        long placed = ::syscall(SYS_mmap, page, end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (placed == -1)
            return false;
        slot.hit.store(true, std::memory_order_release);
        if (std::atomic<bool>* scope = slot.scope.load(std::memory_order_relaxed))
            scope->store(true, std::memory_order_release);
        return true;
    }
    return false;
}

void onBusError(int signal, siginfo_t* info, void* context)
{
    int savedErrno = errno;
    bool covered = info && info->si_code == BUS_ADRERR && coverWithZeros(reinterpret_cast<std::uintptr_t>(info->si_addr));
    errno = savedErrno;
    if (covered)
        return;
    // Not one of ours: whoever handled the signal before us does, and with
    // the default action the faulting access is simply made again.
    if (previousAction.sa_flags & SA_SIGINFO) {
        previousAction.sa_sigaction(signal, info, context);
    } else if (previousAction.sa_handler == SIG_DFL || previousAction.sa_handler == SIG_IGN) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(SIGBUS, &fallback, nullptr);
    } else {
        previousAction.sa_handler(signal);
    }
}

void installHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        long size = ::sysconf(_SC_PAGESIZE);
        if (size > 0)
            pageSize = std::uintptr_t(size);
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &previousAction);
    });
}

thread_local TruncationScope* currentScope = nullptr;

}  // namespace

TruncationWatch::TruncationWatch(const void* data, std::size_t size)
{
    if (!data || size == 0)
        return;
    installHandler();
    auto begin = reinterpret_cast<std::uintptr_t>(data);
    std::uintptr_t end = begin + ((size + pageSize - 1) & ~(pageSize - 1));
    for (int i = 0; i < slotCount; ++i) {
        int expected = freeSlot;
        if (!slots[i].state.compare_exchange_strong(expected, fillingSlot, std::memory_order_acquire))
            continue;
        slots[i].begin.store(begin, std::memory_order_relaxed);
        slots[i].end.store(end, std::memory_order_relaxed);
        slots[i].hit.store(false, std::memory_order_relaxed);
        if (currentScope)
            _scope = currentScope->_flag;
        slots[i].scope.store(_scope.get(), std::memory_order_relaxed);
        slots[i].state.store(liveSlot, std::memory_order_release);
        _slot = i;
        break;
    }
}

TruncationWatch::TruncationWatch(TruncationWatch&& other) noexcept
    : _slot(std::exchange(other._slot, -1)), _scope(std::move(other._scope))
{
}

TruncationWatch& TruncationWatch::operator=(TruncationWatch&& other) noexcept
{
    if (this != &other) {
        release();
        _slot = std::exchange(other._slot, -1);
        _scope = std::move(other._scope);
    }
    return *this;
}

bool TruncationWatch::cutShort() const
{
    return _slot >= 0 && slots[_slot].hit.load(std::memory_order_acquire);
}

void TruncationWatch::release()
{
    if (_slot < 0)
        return;
    Slot& slot = slots[_slot];
    slot.state.store(fillingSlot, std::memory_order_release);
    slot.scope.store(nullptr, std::memory_order_relaxed);
    slot.state.store(freeSlot, std::memory_order_release);
    _slot = -1;
    _scope.reset();
}

TruncationScope::TruncationScope() : _flag(std::make_shared<std::atomic<bool>>(false)), _outer(currentScope)
{
    currentScope = this;
}

TruncationScope::~TruncationScope() { currentScope = _outer; }

}  // namespace osg
