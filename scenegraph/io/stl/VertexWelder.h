#pragma once

#include "scenegraph/core/Types.h"
#include "scenegraph/io/FileFormatError.h"

#include <glm/glm.hpp>

#include <bit>
#include <cstring>
#include <limits>
#include <vector>

namespace osg {

// Gives every distinct position (and tag, such as a facet colour) one vertex,
// so that formats which repeat a vertex for each facet touching it come out
// indexed. Positions match exactly, bit for bit, except that -0 equals 0.
class VertexWelder {
public:
    VertexWelder(size_t expectedVertices, bool tagged) : _tagged(tagged)
    {
        size_t capacity = 16;
        while (capacity < expectedVertices * 2)
            capacity *= 2;
        _slots.assign(capacity, empty);
        _positions.reserve(expectedVertices);
        if (tagged)
            _tags.reserve(expectedVertices);
    }

    UInt32 add(const glm::vec3& position, UInt32 tag = 0)
    {
        // Adding 0 turns -0 into +0, so both hash and compare alike.
        glm::vec3 p = position + glm::vec3(0.0f);
        size_t mask = _slots.size() - 1;
        for (size_t slot = hash(p, tag) & mask;; slot = (slot + 1) & mask) {
            UInt32 id = _slots[slot];
            if (id == empty) {
                id = static_cast<UInt32>(_positions.size());
                if (id == empty - 1)
                    throw FileFormatError("the file has more distinct vertices than can be indexed");
                _slots[slot] = id;
                _positions.push_back(p);
                if (_tagged)
                    _tags.push_back(tag);
                if (_positions.size() * 2 > _slots.size())
                    grow();
                return id;
            }
            if (_positions[id] == p && (!_tagged || _tags[id] == tag))
                return id;
        }
    }

    size_t size() const { return _positions.size(); }
    std::vector<glm::vec3>& positions() { return _positions; }
    std::vector<UInt32>& tags() { return _tags; }

private:
    static constexpr UInt32 empty = std::numeric_limits<UInt32>::max();

    static size_t hash(const glm::vec3& p, UInt32 tag)
    {
        UInt32 x = std::bit_cast<UInt32>(p.x), y = std::bit_cast<UInt32>(p.y), z = std::bit_cast<UInt32>(p.z);
        UInt64 h = (x * 0x9E3779B97F4A7C15ull) ^ (y * 0xC2B2AE3D27D4EB4Full) ^ (z * 0x165667B19E3779F9ull) ^
                   (tag * 0x85EBCA77C2B2AE63ull);
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 32;
        return static_cast<size_t>(h);
    }

    void grow()
    {
        std::vector<UInt32> slots(_slots.size() * 2, empty);
        size_t mask = slots.size() - 1;
        for (UInt32 id = 0; id < _positions.size(); ++id) {
            size_t slot = hash(_positions[id], _tagged ? _tags[id] : 0) & mask;
            while (slots[slot] != empty)
                slot = (slot + 1) & mask;
            slots[slot] = id;
        }
        _slots.swap(slots);
    }

    bool _tagged;
    std::vector<UInt32> _slots;
    std::vector<glm::vec3> _positions;
    std::vector<UInt32> _tags;
};

}  // namespace osg
