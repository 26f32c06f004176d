#pragma once

#include <sched.h>
#include <sys/mman.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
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

// The number of threads a reader or writer may use: every core this process
// may run on. Under taskset, a container's CPU set or a batch scheduler that
// is fewer than the machine has, and more threads would only queue.
inline unsigned workerCount()
{
    // Sets for machines of more than CPU_SETSIZE processors are allocated.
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

// How many parallelFor calls are spreading work over threads: work that
// would spread itself over the cores stays on its thread while any is, as
// the cores are busy then.
inline std::atomic<int> parallelRegions{0};

// Calls task(i) for every i below count, on up to maxThreads threads (the
// calling one included), each taking the next index when it is free. The
// first exception a task throws is rethrown here once all threads are done.
template <class Task>
void parallelFor(std::size_t count, unsigned maxThreads, Task&& task)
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
    parallelRegions.fetch_add(1, std::memory_order_relaxed);
    struct Leave {
        ~Leave() { parallelRegions.fetch_sub(1, std::memory_order_relaxed); }
    } leave;
    auto work = [&] {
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
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    try {
        for (std::size_t t = 1; t < threads; ++t)
            pool.emplace_back(work);
    } catch (...) {
        // Too few threads could be started: the ones running finish the work.
    }
    work();
    for (std::thread& thread : pool)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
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
// every core this process may use: a fresh page is cleared by the thread
// that first touches it, so an array filled by one thread pays for every
// page on that one. Kernels without MADV_POPULATE_WRITE leave the pages to
// be faulted as before.
inline void populateInParallel(void* begin, std::size_t bytes)
{
#ifdef MADV_POPULATE_WRITE
    constexpr std::uintptr_t piece = std::uintptr_t(4) << 20;  // two huge pages
    auto first = reinterpret_cast<std::uintptr_t>(begin), end = first + bytes;
    first = (first + piece - 1) & ~(piece - 1);
    end &= ~(piece - 1);
    if (end <= first || end - first < 4 * piece || parallelRegions.load(std::memory_order_relaxed) > 0)
        return;
    std::size_t pieces = (end - first) / piece;
    parallelFor(pieces, workerCount(), [&](std::size_t k) {
        ::madvise(reinterpret_cast<void*>(first + k * piece), piece, MADV_POPULATE_WRITE);
    });
#else
    (void)begin;
    (void)bytes;
#endif
}

// Resizes an empty vector to count elements, backed by huge pages where
// the kernel offers them on request: a large array then costs a few
// hundred page faults instead of hundreds of thousands, and those are
// taken on every core before the (serial) value-initialisation runs.
template <class Vector>
void resizeLarge(Vector& vector, std::size_t count)
{
    constexpr std::uintptr_t hugePage = std::uintptr_t(2) << 20;
    vector.reserve(count);  // allocates without touching the pages
    const std::size_t bytes = count * sizeof(*vector.data());
    auto begin = reinterpret_cast<std::uintptr_t>(vector.data());
    std::uintptr_t end = begin + bytes;
    begin = (begin + hugePage - 1) & ~(hugePage - 1);
    end &= ~(hugePage - 1);
    if (end > begin) {
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
        populateInParallel(vector.data(), bytes);
    }
    vector.resize(count);
}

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
    parallelFor(parts.size(), workerCount(), [&](std::size_t k) {
        std::copy(parts[k]->begin(), parts[k]->end(), out.begin() + static_cast<std::ptrdiff_t>(at[k]));
        std::vector<T>().swap(*parts[k]);
    });
}

template <class T>
void appendInParallel(std::vector<T>& out, std::vector<std::vector<T>>& parts)
{
    std::vector<std::vector<T>*> ordered;
    for (std::vector<T>& part : parts)
        ordered.push_back(&part);
    appendInParallel(out, ordered);
}

}  // namespace osg
