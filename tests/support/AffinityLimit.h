#pragma once

#include <sched.h>

namespace testsupport {

// Restricts the calling thread to its first n allowed CPUs for the scope,
// as taskset would the whole process: threads it starts inherit the limit.
class AffinityLimit {
public:
    explicit AffinityLimit(int n)
    {
        CPU_ZERO(&_saved);
        _ok = ::sched_getaffinity(0, sizeof _saved, &_saved) == 0;
        cpu_set_t limited;
        CPU_ZERO(&limited);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
            if (CPU_ISSET(cpu, &_saved)) {
                CPU_SET(cpu, &limited);
                ++taken;
            }
        _ok = _ok && taken == n && ::sched_setaffinity(0, sizeof limited, &limited) == 0;
    }
    ~AffinityLimit() { ::sched_setaffinity(0, sizeof _saved, &_saved); }
    AffinityLimit(const AffinityLimit&) = delete;
    AffinityLimit& operator=(const AffinityLimit&) = delete;
    bool ok() const { return _ok; }

private:
    cpu_set_t _saved;
    bool _ok = false;
};

}  // namespace testsupport
