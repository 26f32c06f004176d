#pragma once

#include "scenegraph/io/OutputFile.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace osg::gltf {

// JSON text made as it goes, with no document held: a scene of a million
// nodes costs the text of its nodes and nothing beside it. The caller keeps
// the structure valid (a key before each value of an object); commas come
// by themselves.
class JsonText {
public:
    explicit JsonText(std::string& out) : _out(out) {}
    // Goes on inside an array that another JsonText opened: with
    // continuing, its first value follows one already written.
    JsonText(std::string& out, bool continuing) : _out(out), _depth(1), _holdsValue(continuing ? 1 : 0) {}

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    void key(std::string_view name);
    void string(std::string_view text);
    void integer(std::int64_t value);
    void unsignedInteger(std::uint64_t value);
    void boolean(bool value);
    // The shortest text that the glTF reader reads back as the same float.
    void number(float value);
    // The shortest text that reads back as the same double: bounds that a
    // validator compares with the data, number for number.
    void exactNumber(double value);

    template <class Values>
    void numbers(std::string_view name, const Values& values, size_t count)
    {
        key(name);
        beginArray();
        for (size_t i = 0; i < count; ++i)
            number(float(values[i]));
        endArray();
    }

    // Whether every container opened has been closed.
    bool complete() const { return _depth == 0; }

private:
    // A glTF description nests a few levels deep: a bit for each open
    // container says whether it holds a value yet.
    static constexpr unsigned maxDepth = 64;

    void beforeValue()
    {
        if (_afterKey) {
            _afterKey = false;
            return;
        }
        if (_depth == 0)
            return;
        const std::uint64_t top = std::uint64_t(1) << (_depth - 1);
        if (_holdsValue & top)
            _out += ',';
        _holdsValue |= top;
    }
    void open(char bracket);
    void close(char bracket)
    {
        _out += bracket;
        --_depth;
        _holdsValue &= ~(std::uint64_t(1) << _depth);
    }

    std::string& _out;
    unsigned _depth = 0;
    std::uint64_t _holdsValue = 0;
    bool _afterKey = false;
};

// JSON written to a file in large pieces, counting what it wrote.
class JsonFile {
public:
    explicit JsonFile(OutputFile& file) : _file(file) {}

    // Where the text goes; written out once it is large.
    std::string& text() { return _text; }
    void flushIfLarge()
    {
        if (_text.size() >= (size_t(1) << 20))
            flush();
    }
    void flush();
    // Text made elsewhere, after what text() holds.
    void write(std::string_view more);
    std::uint64_t size() const { return _written + _text.size(); }

private:
    OutputFile& _file;
    std::string _text;
    std::uint64_t _written = 0;
};

}  // namespace osg::gltf
