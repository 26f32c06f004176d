#pragma once

#include "scenegraph/io/Text.h"

#include <string>

namespace osg {

// A URI reference with its %XX escapes decoded.
std::string decodedUri(const std::string& uri);

// A file name written as a URI reference: reserved characters escaped.
std::string encodedUri(const std::string& name);

// True for a relative reference that stays inside the folder it is relative
// to: not absolute, no drive or scheme, no ".." that climbs out of it.
bool isContainedReference(const std::string& reference);

// isValidUtf8 (Text.h) tells whether a name may go into JSON as it is.

// text itself when it is UTF-8, otherwise text with every non-ASCII byte as '?'.
std::string asUtf8(const std::string& text);

}  // namespace osg

#include <vector>

namespace osg {

// The bytes of a "data:" URI written in base64, and its media type; false
// for anything else or when the text is not base64.
bool decodeDataUri(const std::string& uri, std::vector<unsigned char>& bytes, std::string& mimeType);

}  // namespace osg
