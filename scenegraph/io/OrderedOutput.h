#pragma once

#include "scenegraph/core/Parallel.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <vector>

namespace osg {

namespace detail {
inline constexpr std::size_t noPiece = ~std::size_t(0);
}

// Makes count pieces of a file on up to threads cores with make(i, piece)
// and hands each to write(i, piece) in their order as soon as it and those
// before it are made: formatting goes on while the file is written, and no
// piece waits for the slowest of a batch. The thread that makes the piece
// next in line writes it, and those after it that are ready: on a busy
// machine a thread woken for every piece would wait for a core each time.
// At most window pieces are held at once; a slot's Piece is reused for
// later pieces, so buffers are allocated once. A maker that is a window
// ahead waits on its slot alone and is woken when that slot is written,
// not with every other waiting maker at each piece: on a loaded machine the
// wake-ups of all of them kept the writing thread waiting for the lock,
// which made a fast writer the slowest part. write is never called twice
// at once. What make or write throws for the first failing piece in the
// file's order is rethrown here, after every piece before it was written
// and no later piece was.
template <class Piece, class Make, class Write>
void makeInOrder(std::size_t count, unsigned threads, std::size_t window, Make&& make, Write&& write)
{
    if (count == 0)
        return;
    window = std::max<std::size_t>(1, std::min(window, count));
    struct Slot {
        Piece piece{};
        std::size_t ready = detail::noPiece;  // the piece the slot holds, once made
        std::exception_ptr failure;
        std::condition_variable freed;  // for the maker of the slot's next piece
    };
    std::vector<Slot> slots(window);
    std::mutex mutex;
    std::size_t written = 0;
    bool writing = false, stopped = false;
    std::exception_ptr failure;

    auto makeOne = [&](std::size_t i) {
        Slot& slot = slots[i % window];
        std::unique_lock lock(mutex);
        slot.freed.wait(lock, [&] { return i < written + window || stopped; });
        if (stopped)
            return;
        lock.unlock();
        std::exception_ptr problem;
        try {
            make(i, slot.piece);
        } catch (...) {
            problem = std::current_exception();
        }
        lock.lock();
        slot.failure = problem;
        slot.ready = i;
        if (writing)
            return;  // the thread writing takes this piece in its turn
        writing = true;
        while (!stopped && written < count && slots[written % window].ready == written) {
            Slot& next = slots[written % window];
            lock.unlock();
            problem = next.failure;
            if (!problem) {
                try {
                    write(written, next.piece);
                } catch (...) {
                    problem = std::current_exception();
                }
            }
            lock.lock();
            if (problem) {
                failure = problem;
                stopped = true;
                for (Slot& waiting : slots)
                    waiting.freed.notify_all();
            } else {
                next.ready = detail::noPiece;
                ++written;
                next.freed.notify_all();
            }
        }
        writing = false;
    };
    parallelFor(count, threads, makeOne);
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace osg
