// Lexical full paths: what GetFullPathNameW and the NT path conversion
// compute. No file system access except reading the current directory, so
// symbolic links are never followed and ".." simply drops the component
// before it.
#pragma once

#include <string>

#include "win32/types.h"

namespace base {

// The lexical core of every path normalisation here: path from offset
// `from` split at '/', with empty and "." components dropped and each ".."
// cancelling the component before it, joined again with single '/'. A ".."
// with nothing to cancel is dropped when rooted (nothing is above a root)
// and kept otherwise.
std::u16string CollapseComponents(const std::u16string& path, size_t from, bool rooted);

// The full form of path: a relative path is joined to the current
// directory; "." components and repeated '/' disappear, ".." removes the
// component before it (and stops at the root). A trailing '/' is kept.
// False with *error set (123 for an empty path, or the reason the current
// directory could not be read).
bool MakeFullPath(const std::u16string& path, std::u16string* full, DWORD* error);

// Offset in full of its last component, or full.size() when full ends in '/'.
size_t FilePartOffset(const std::u16string& full);

}  // namespace base
