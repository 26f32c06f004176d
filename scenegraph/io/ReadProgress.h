#pragma once

#include "scenegraph/core/Types.h"

#include <atomic>

namespace osg {

// Readers report how far they are, 0 to 100; the scene file handler passes
// it to the installed progress callback.
class ReadProgress {
public:
    using Callback = void (*)(UInt32 percent);

    ReadProgress(Callback callback, bool callFromReader)
        : _callback(callback), _callFromReader(callFromReader)
    {
    }

    // May be called from any reader thread.
    void report(UInt32 percent);
    UInt32 current() const { return _percent.load(std::memory_order_relaxed); }

private:
    Callback _callback;
    bool _callFromReader;
    std::atomic<UInt32> _percent{0};
};

}  // namespace osg
