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

// Resizes an empty vector to count elements, backed by huge pages where
// the kernel offers them on request: a large array then costs a few
// hundred page faults instead of hundreds of thousands.
template <class Vector>
void resizeLarge(Vector& vector, std::size_t count)
{
    constexpr std::uintptr_t hugePage = std::uintptr_t(2) << 20;
    vector.reserve(count);  // allocates without touching the pages
    auto begin = reinterpret_cast<std::uintptr_t>(vector.data());
    std::uintptr_t end = begin + count * sizeof(*vector.data());
    begin = (begin + hugePage - 1) & ~(hugePage - 1);
    end &= ~(hugePage - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    vector.resize(count);
}

}  // namespace osg
