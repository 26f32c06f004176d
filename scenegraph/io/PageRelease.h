#pragma once

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace osg {

// Gives back the pages of a mapped file that a reader has read, so that the
// file and the arrays made from it are not held in memory at once. Only for
// a file mapping: other memory would lose its contents.
class PageRelease {
public:
    explicit PageRelease(bool enabled) : _enabled(enabled) {}

    void range(const char* begin, const char* end)
    {
        if (!_enabled)
            return;
        static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        uintptr_t from = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
        uintptr_t to = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
        if (to > from)
            ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }

    // For a reader that moves forward from begin: gives back what lies
    // before end, including the page that the previous call's end cut.
    void before(const char* begin, const char* end)
    {
        if (!_enabled)
            return;
        range(_releasedTo ? _releasedTo : begin, end);
        static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        uintptr_t to = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
        if (to > reinterpret_cast<uintptr_t>(begin) && (!_releasedTo || to > reinterpret_cast<uintptr_t>(_releasedTo)))
            _releasedTo = reinterpret_cast<const char*>(to);
    }

private:
    bool _enabled;
    const char* _releasedTo = nullptr;
};

}  // namespace osg
