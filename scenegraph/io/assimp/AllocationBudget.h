#pragma once

#include <cstddef>

namespace osg {

// While one of these lives, operator new on its thread refuses (throws
// std::bad_alloc) once the bytes asked for since it began pass the limit.
// Importers that size their arrays from counts in a file would otherwise
// ask for whatever a hostile file claims; under a budget they fail at the
// first impossible request instead of taking the machine's memory.
//
// Only allocations through operator new are counted; budgets do not nest.
class AllocationBudget {
public:
    explicit AllocationBudget(std::size_t limitBytes);
    ~AllocationBudget();
    AllocationBudget(const AllocationBudget&) = delete;
    AllocationBudget& operator=(const AllocationBudget&) = delete;

    bool exceeded() const { return _exceeded; }
    std::size_t limit() const { return _limit; }

    // Called by operator new: false when the request would pass the limit.
    bool charge(std::size_t bytes);

private:
    std::size_t _limit;
    std::size_t _used = 0;
    bool _exceeded = false;
    AllocationBudget* _previous;
};

}  // namespace osg
