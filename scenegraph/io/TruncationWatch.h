#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace osg {

// Another program may cut a file short while we read it through a mapping
// (a model still being exported, a download overwritten). The pages past the
// new end then raise SIGBUS, which would end the whole viewer. A watched
// mapping reads zeros there instead and remembers that it did, so that the
// read fails with words once the reader is done.
class TruncationWatch {
public:
    TruncationWatch() = default;
    // Watches [data, data + size) from now until release(). When the process
    // already watches as many mappings as it can, this one is not watched.
    TruncationWatch(const void* data, std::size_t size);
    ~TruncationWatch() { release(); }
    TruncationWatch(TruncationWatch&& other) noexcept;
    TruncationWatch& operator=(TruncationWatch&& other) noexcept;
    TruncationWatch(const TruncationWatch&) = delete;
    TruncationWatch& operator=(const TruncationWatch&) = delete;

    bool cutShort() const;
    // Must come before the mapping is unmapped.
    void release();

private:
    int _slot = -1;
    std::shared_ptr<std::atomic<bool>> _scope;
};

// Collects, for one read on the thread that makes it, whether any mapping
// watched during it was cut short: the file itself or a companion (a
// material file, a glTF buffer), whichever reader mapped it.
class TruncationScope {
public:
    TruncationScope();
    ~TruncationScope();
    TruncationScope(const TruncationScope&) = delete;
    TruncationScope& operator=(const TruncationScope&) = delete;

    bool cutShort() const { return _flag->load(std::memory_order_acquire); }

private:
    friend class TruncationWatch;
    std::shared_ptr<std::atomic<bool>> _flag;
    TruncationScope* _outer;
};

}  // namespace osg
