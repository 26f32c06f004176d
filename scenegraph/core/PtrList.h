#pragma once

#include "scenegraph/core/Types.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace osg {

// A list of pointers that keeps its first one in place. Most nodes have one
// child or none and most cores one parent, so a chain or a wide scene of a
// million nodes makes no array of one pointer per node. The list holds
// nothing it points at; its owner decides what the pointers mean.
template <class T>
class PtrList {
public:
    PtrList() = default;
    PtrList(const PtrList&) = delete;
    PtrList& operator=(const PtrList&) = delete;
    PtrList(PtrList&& other) noexcept { takeFrom(other); }
    PtrList& operator=(PtrList&& other) noexcept
    {
        if (this != &other) {
            release();
            takeFrom(other);
        }
        return *this;
    }
    ~PtrList() { release(); }

    UInt32 size() const { return _size; }
    bool empty() const { return _size == 0; }
    UInt32 capacity() const { return _capacity; }

    T* const* begin() const { return _capacity > 1 ? _many : &_one; }
    T* const* end() const { return begin() + _size; }
    T** begin() { return _capacity > 1 ? _many : &_one; }
    T** end() { return begin() + _size; }

    T* operator[](UInt32 index) const { return begin()[index]; }
    T*& operator[](UInt32 index) { return begin()[index]; }
    T* back() const { return begin()[_size - 1]; }

    // Makes room for one more, growing geometrically; the only step that
    // can throw, so callers take it before changing anything else.
    void reserveOneMore()
    {
        if (_size < _capacity)
            return;
        if (_capacity > std::numeric_limits<UInt32>::max() / 2)
            throw std::length_error("a node list cannot hold more than 2^31 entries");
        UInt32 capacity = _capacity * 2;
        T** grown = new T*[capacity];
        std::copy(begin(), end(), grown);
        release();
        _many = grown;
        _capacity = capacity;
    }

    // Inserts at index (clamped to the end); room must have been reserved.
    void insert(UInt32 index, T* item)
    {
        reserveOneMore();
        T** items = begin();
        index = std::min(index, _size);
        std::move_backward(items + index, items + _size, items + _size + 1);
        items[index] = item;
        ++_size;
    }

    void push_back(T* item) { insert(_size, item); }
    void pop_back() { --_size; }

    void erase(UInt32 index)
    {
        T** items = begin();
        std::move(items + index + 1, items + _size, items + index);
        --_size;
    }

    // Removes every entry equal to item.
    void remove(T* item) { _size = UInt32(std::remove(begin(), end(), item) - begin()); }

    void clear()
    {
        release();
        _one = nullptr;
        _size = 0;
        _capacity = 1;
    }

private:
    void release()
    {
        if (_capacity > 1)
            delete[] _many;
    }

    void takeFrom(PtrList& other)
    {
        if (other._capacity > 1)
            _many = other._many;
        else
            _one = other._one;
        _size = other._size;
        _capacity = other._capacity;
        other._one = nullptr;
        other._size = 0;
        other._capacity = 1;
    }

    union {
        T* _one = nullptr;
        T** _many;
    };
    UInt32 _size = 0;
    UInt32 _capacity = 1;
};

}  // namespace osg
