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

// Thrown by readers for a valid file that uses something the reader does
// not handle, worded to follow "it uses" ("glTF 1.0, which this reader does
// not support"), so the user is not told a sound file is damaged.
class UnsupportedFeatureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown by readers for a file that shows nothing of the format its name
// promises (a text file renamed .obj), worded as the whole reason ("it does
// not look like an OBJ file"): such a file is not damaged, it is another file.
class ForeignFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown by writers for a scene the format cannot carry.
class UnsupportedSceneError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace osg
