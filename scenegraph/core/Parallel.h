#pragma once

#include <sched.h>
#include <sys/mman.h>

#include <pthread.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <memory>
#include <vector>

namespace osg {

namespace detail {

// Every core this process may run on. Sets for machines of more than
// CPU_SETSIZE processors are allocated.
inline unsigned allowedCpuCount()
{
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set)
            break;
        size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        int result = ::sched_getaffinity(0, size, set);
        int count = result == 0 ? CPU_COUNT_S(size, set) : 0;
        int error = errno;
        CPU_FREE(set);
        if (result == 0)
            return count > 0 ? static_cast<unsigned>(count) : 1u;
        if (error != EINVAL)
            break;
    }
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// Zero until asked for, and again in a forked child, which may have been
// given other cores than its parent.
inline std::atomic<unsigned> knownWorkerCount{0};

}  // namespace detail

// Asks the system again how many cores this process may run on: for a
// program that changes its CPU affinity while it runs.
inline unsigned refreshWorkerCount()
{
    static const bool forgottenAfterFork = [] {
        ::pthread_atfork(nullptr, nullptr, [] { detail::knownWorkerCount.store(0, std::memory_order_relaxed); });
        return true;
    }();
    (void)forgottenAfterFork;
    unsigned n = detail::allowedCpuCount();
    detail::knownWorkerCount.store(n, std::memory_order_relaxed);
    return n;
}

// The number of threads a reader or writer may use: every core this process
// may run on. Under taskset, a container's CPU set or a batch scheduler that
// is fewer than the machine has, and more threads would only queue. Asked of
// the system once (and again after a fork), not at every loop: the loops
// of a large read are many.
inline unsigned workerCount()
{
    unsigned n = detail::knownWorkerCount.load(std::memory_order_relaxed);
    if (n != 0)
        return n;
    return refreshWorkerCount();
}

namespace detail {

// How many threads are working inside parallelFor loops, each counted once
// however deep its loops nest: work that would spread itself over the
// cores takes only those left idle. A loop of a few large tasks (a reader's
// attributes side by side) leaves most cores to the tasks' own loops.
inline std::atomic<int> busyThreads{0};
inline thread_local int loopDepth = 0;

struct BusyThread {
    explicit BusyThread(bool counted) : _counted(counted)
    {
        if (_counted && loopDepth++ == 0)
            busyThreads.fetch_add(1, std::memory_order_relaxed);
    }
    ~BusyThread()
    {
        if (_counted && --loopDepth == 0)
            busyThreads.fetch_sub(1, std::memory_order_relaxed);
    }
    const bool _counted;
    BusyThread(const BusyThread&) = delete;
    BusyThread& operator=(const BusyThread&) = delete;
};

}  // namespace detail

// The threads a loop started here may use without queueing behind others'
// work: this one, and every core of the process that no loop keeps busy.
inline unsigned idleThreads()
{
    const int busy = detail::busyThreads.load(std::memory_order_relaxed) - (detail::loopDepth > 0 ? 1 : 0);
    const int cores = static_cast<int>(workerCount());
    return static_cast<unsigned>(std::max(1, cores - std::max(0, busy)));
}

namespace detail {

// Threads kept waiting for the helpers' share of parallel loops: starting
// a thread costs more than a loop's share of a window of work, so that
// loops made of many short ones ran on their first few threads only. A
// loop posts tickets, one per helper it wants; each waiting thread takes
// one and works on the loop beside its caller. The caller works too and,
// once no work is left, takes back the tickets no thread has taken and
// waits for the helpers still inside. So a loop never waits for a thread
// to become free, and loops inside loops cannot deadlock: with every
// thread busy, a loop is done by its caller alone, as after a fork, which
// leaves the child none of the parent's threads.
class WorkerPool {
public:
    struct Job {
        void (*run)(void*);
        void* context;
        std::size_t running = 0;  // helpers inside, under the pool's lock
    };

    static WorkerPool& instance()
    {
        // Never destroyed: the threads wait on it until the process ends.
        static WorkerPool* pool = [] {
            auto* created = new WorkerPool;
            refreshWorkerCount();
            ::pthread_atfork([] { instance()._mutex.lock(); }, [] { instance()._mutex.unlock(); },
                             [] { instance().forgetThreadsAfterFork(); });
            return created;
        }();
        return *pool;
    }

    // Never throws: what cannot be offered is done by the caller.
    void offer(Job& job, std::size_t helpers) noexcept
    {
        std::lock_guard lock(_mutex);
        try {
            for (std::size_t k = 0; k < helpers; ++k)
                _tickets.push_back(&job);
        } catch (...) {
        }
        // Threads beyond those waiting serve loops inside loops; a thread
        // that cannot be started leaves its share to the others.
        while (_waiting < _tickets.size() && _threads < maxThreads) {
            try {
                std::thread([this] { serve(); }).detach();
            } catch (...) {
                break;
            }
            ++_threads;
            ++_waiting;
        }
        _wake.notify_all();
    }

    void withdraw(Job& job)
    {
        std::unique_lock lock(_mutex);
        _tickets.erase(std::remove(_tickets.begin(), _tickets.end(), &job), _tickets.end());
        _done.wait(lock, [&] { return job.running == 0; });
    }

private:
    static constexpr std::size_t maxThreads = 256;

    void serve()
    {
        std::unique_lock lock(_mutex);
        for (;;) {
            _wake.wait(lock, [&] { return !_tickets.empty(); });
            Job* job = _tickets.front();
            _tickets.pop_front();
            ++job->running;
            --_waiting;
            lock.unlock();
            job->run(job->context);
            lock.lock();
            ++_waiting;
            if (--job->running == 0)
                _done.notify_all();
        }
    }

    void forgetThreadsAfterFork()
    {
        // The child has none of the threads, and the lock is held for it
        // by the parent's side of the fork: made anew, as nobody waits.
        new (&_mutex) std::mutex;
        new (&_wake) std::condition_variable;
        new (&_done) std::condition_variable;
        new (&_tickets) std::deque<Job*>;
        _threads = 0;
        _waiting = 0;
        busyThreads.store(loopDepth > 0 ? 1 : 0, std::memory_order_relaxed);
    }

    std::mutex _mutex;
    std::condition_variable _wake, _done;
    std::deque<Job*> _tickets;
    std::size_t _threads = 0, _waiting = 0;
};

}  // namespace detail

namespace detail {

// parallelFor, whose threads count as busy for idleThreads() only when
// asked: a loop of brief tasks that others should not make room for.
template <class Task>
void runLoop(std::size_t count, unsigned maxThreads, bool busyWhileInside, Task&& task)
{
    std::size_t threads = std::min<std::size_t>(count, std::max(1u, maxThreads));
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i)
            task(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureMutex;
    auto work = [&] {
        BusyThread busy(busyWhileInside);
        for (;;) {
            std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count)
                return;
            try {
                task(i);
            } catch (...) {
                std::lock_guard lock(failureMutex);
                if (!failure)
                    failure = std::current_exception();
                next.store(count, std::memory_order_relaxed);
            }
        }
    };
    using Work = decltype(work);
    WorkerPool::Job job{[](void* context) { (*static_cast<Work*>(context))(); }, &work};
    WorkerPool& pool = WorkerPool::instance();
    pool.offer(job, threads - 1);
    work();
    pool.withdraw(job);
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace detail

// Calls task(i) for every i below count, on up to maxThreads threads (the
// calling one included), each taking the next index when it is free. The
// first exception a task throws is rethrown here once all threads are done.
template <class Task>
void parallelFor(std::size_t count, unsigned maxThreads, Task&& task)
{
    detail::runLoop(count, maxThreads, true, std::forward<Task>(task));
}

// parallelFor with make() run beside the tasks, on the thread that takes
// it first: for an array the next step needs, whose making (its zeros are
// written on one thread) would otherwise wait for the loop to end and keep
// every other core waiting in turn.
template <class Make, class Task>
void parallelForBeside(std::size_t count, unsigned maxThreads, Make&& make, Task&& task)
{
    detail::runLoop(count + 1, maxThreads, true, [&](std::size_t i) {
        if (i == 0)
            make();
        else
            task(i - 1);
    });
}

// How many pieces to cut items into, each of minPerPiece at least: several
// per thread, taken by whichever thread is free, so that threads that get
// less of a busy machine do not hold up the others at the end. One when
// there is one thread.
inline std::size_t piecesFor(std::size_t items, std::size_t minPerPiece)
{
    const unsigned threads = workerCount();
    const std::size_t most = threads <= 1 ? 1 : std::size_t(threads) * 4;
    return std::clamp<std::size_t>(items / std::max<std::size_t>(minPerPiece, 1), 1, most);
}

// Where up to wanted pieces of a text begin, each at a line's start, with
// the text's size last: threads can then read a line-oriented file apart.
inline std::vector<std::size_t> lineAlignedStarts(std::string_view text, std::size_t wanted)
{
    std::vector<std::size_t> starts{0};
    for (std::size_t k = 1; k < wanted; ++k) {
        std::size_t newline = text.find('\n', std::max(starts.back(), text.size() / wanted * k));
        if (newline == std::string_view::npos)
            break;
        if (newline + 1 > starts.back() && newline + 1 < text.size())
            starts.push_back(newline + 1);
    }
    starts.push_back(text.size());
    return starts;
}

// An allocator whose elements are left as they are made when no value is
// given (default-initialised, not value-initialised): for scratch arrays
// that are written in full before they are read, which a vector would
// otherwise fill with zeros first, on one thread.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept
    {
    }
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A vector for scratch arrays as above.
template <class T>
using ScratchVector = std::vector<T, UninitialisedAllocator<T>>;

// Has the kernel fill the pages of [begin, begin + bytes) with zeros on
// every core this process may use and no loop keeps busy: a fresh page is
// cleared by the thread that first touches it, so an array filled by one
// thread pays for every page on that one, even where that thread is one
// of a few reading a file's arrays side by side. Kernels without
// MADV_POPULATE_WRITE leave the pages to be faulted as before.
inline void populateInParallel(void* begin, std::size_t bytes)
{
#ifdef MADV_POPULATE_WRITE
    constexpr std::uintptr_t piece = std::uintptr_t(4) << 20;  // two huge pages
    auto first = reinterpret_cast<std::uintptr_t>(begin), end = first + bytes;
    first = (first + piece - 1) & ~(piece - 1);
    end &= ~(piece - 1);
    const unsigned threads = idleThreads();
    if (end <= first || end - first < 4 * piece || threads < 2)
        return;
    std::size_t pieces = (end - first) / piece;
    // Its threads leave idle cores to an array made beside it at once.
    detail::runLoop(pieces, threads, false, [&](std::size_t k) {
        ::madvise(reinterpret_cast<void*>(first + k * piece), piece, MADV_POPULATE_WRITE);
    });
#else
    (void)begin;
    (void)bytes;
#endif
}

// Gives an empty vector room for count elements, without touching its
// pages, backed by huge pages where the kernel offers them on request.
// Returns whether any of its memory was asked for as huge pages.
template <class Vector>
bool reserveLarge(Vector& vector, std::size_t count)
{
    constexpr std::uintptr_t hugePage = std::uintptr_t(2) << 20;
    vector.reserve(count);
    auto begin = reinterpret_cast<std::uintptr_t>(vector.data());
    std::uintptr_t end = begin + count * sizeof(*vector.data());
    begin = (begin + hugePage - 1) & ~(hugePage - 1);
    end &= ~(hugePage - 1);
    if (end <= begin)
        return false;
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    return true;
}

// Resizes an empty vector to count elements, backed by huge pages where
// the kernel offers them on request: a large array then costs a few
// hundred page faults instead of hundreds of thousands, and those are
// taken on every core before the (serial) value-initialisation runs.
template <class Vector>
void resizeLarge(Vector& vector, std::size_t count)
{
    if (reserveLarge(vector, count))
        populateInParallel(vector.data(), count * sizeof(*vector.data()));
    vector.resize(count);
}

// Gives an empty vector room for count elements whose pages are made on
// every idle core, for a resize beside a loop (parallelForBeside) that then
// only writes its zeros: a fresh page costs more to make than to fill, and
// one thread making them all could take longer than the loop beside it.
template <class Vector>
void reservePopulated(Vector& vector, std::size_t count)
{
    reserveLarge(vector, count);
    populateInParallel(vector.data(), count * sizeof(*vector.data()));
}

namespace detail {

// Copies each part to out at its place in at, and frees it, on a thread of
// its own.
template <class T>
void copyPartsInParallel(std::vector<T>& out, const std::vector<std::vector<T>*>& parts,
                         const std::vector<std::size_t>& at)
{
    parallelFor(parts.size(), workerCount(), [&](std::size_t k) {
        std::copy(parts[k]->begin(), parts[k]->end(), out.begin() + static_cast<std::ptrdiff_t>(at[k]));
        std::vector<T>().swap(*parts[k]);
    });
}

template <class T>
std::vector<std::vector<T>*> pointersTo(std::vector<std::vector<T>>& parts)
{
    std::vector<std::vector<T>*> pointers;
    for (std::vector<T>& part : parts)
        pointers.push_back(&part);
    return pointers;
}

}  // namespace detail

// Appends the parts to out in their order, each copied (and then freed)
// on a thread of its own.
template <class T>
void appendInParallel(std::vector<T>& out, const std::vector<std::vector<T>*>& parts)
{
    std::vector<std::size_t> at(parts.size() + 1, out.size());
    for (std::size_t k = 0; k < parts.size(); ++k)
        at[k + 1] = at[k] + parts[k]->size();
    if (out.empty())
        resizeLarge(out, at.back());
    else
        out.resize(at.back());
    detail::copyPartsInParallel(out, parts, at);
}

template <class T>
void appendInParallel(std::vector<T>& out, std::vector<std::vector<T>>& parts)
{
    appendInParallel(out, detail::pointersTo(parts));
}

// Puts the parts in their order at the front of out, each copied (and then
// freed) on a thread of its own, and cuts out to their length. out's room
// is made beforehand without zeros (resizeLargeUninitialised): every
// element kept is written here, its page made by the thread that copies
// it. Where that room falls short, out grows here.
template <class T>
void placeInParallel(std::vector<T>& out, const std::vector<std::vector<T>*>& parts)
{
    std::vector<std::size_t> at{0};
    for (const std::vector<T>* part : parts)
        at.push_back(at.back() + part->size());
    if (out.size() < at.back())
        out.resize(at.back());
    detail::copyPartsInParallel(out, parts, at);
    out.resize(at.back());
}

template <class T>
void placeInParallel(std::vector<T>& out, std::vector<std::vector<T>>& parts)
{
    placeInParallel(out, detail::pointersTo(parts));
}

}  // namespace osg
