#pragma once

#include "scenegraph/io/FloatText.h"
#include "scenegraph/io/OutputFile.h"
#include "scenegraph/core/Parallel.h"

#include <glm/glm.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace osg {

// Appends the shortest text that reads back as the same float; what is not
// finite is written as 0, which every text format can read.
inline void appendFloat(std::string& out, float value)
{
    char text[32];
    if (!std::isfinite(value))
        value = 0.0f;
    out.append(text, writeShortestFloat(text, value));
}

inline void appendInteger(std::string& out, unsigned long long value)
{
    char text[24];
    auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

// Writes the text of count records, formatted on every core a block at a
// time and written in order: format(i, out) appends record i to out. The
// sink is an OutputFile or anything else with write(std::string_view).
template <class Sink, class Format>
void writeRecordsInParallel(Sink& file, size_t count, Format&& format, size_t recordsPerBlock = 1 << 15)
{
    const unsigned threads = workerCount();
    std::vector<std::string> blocks(threads);
    for (size_t first = 0; first < count; first += recordsPerBlock * threads) {
        size_t batch = std::min(count - first, recordsPerBlock * threads);
        size_t blockCount = (batch + recordsPerBlock - 1) / recordsPerBlock;
        parallelFor(blockCount, threads, [&](size_t block) {
            std::string& out = blocks[block];
            out.clear();
            size_t begin = first + block * recordsPerBlock;
            size_t end = std::min(first + batch, begin + recordsPerBlock);
            for (size_t i = begin; i < end; ++i)
                format(i, out);
        });
        for (size_t block = 0; block < blockCount; ++block)
            file.write(std::string_view(blocks[block]));
    }
}

}  // namespace osg
