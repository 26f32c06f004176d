#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <system_error>

namespace testsupport {

// Small enough that a recursion over a few thousand levels overflows it.
inline constexpr std::size_t SmallStackBytes = 256 * 1024;

// Runs work on a thread whose stack is only stackBytes, so code that recurses
// over a deep scene overflows here instead of hiding behind the main thread's
// large default stack. Exceptions cross back to the caller.
inline void runWithSmallStack(const std::function<void()>& work, std::size_t stackBytes = SmallStackBytes)
{
    struct Job {
        const std::function<void()>* work;
        std::exception_ptr error;
    } job{&work, nullptr};
    auto body = [](void* arg) -> void* {
        Job* job = static_cast<Job*>(arg);
        try {
            (*job->work)();
        } catch (...) {
            job->error = std::current_exception();
        }
        return nullptr;
    };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int result = pthread_attr_setstacksize(&attributes, stackBytes);
    pthread_t thread;
    if (result == 0)
        result = pthread_create(&thread, &attributes, body, &job);
    pthread_attr_destroy(&attributes);
    if (result != 0)
        throw std::system_error(result, std::generic_category(), "cannot start a small-stack thread");
    pthread_join(thread, nullptr);
    if (job.error)
        std::rethrow_exception(job.error);
}

}  // namespace testsupport
