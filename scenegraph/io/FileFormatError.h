#pragma once

#include <stdexcept>
#include <string>

namespace osg {

// Thrown by readers for a file whose contents cannot be used, with the reason
// in a user's words ("the face on line 12 refers to vertex 40 of 8").
class FileFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown by writers for a scene the format cannot carry.
class UnsupportedSceneError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace osg
