// Where reparse data lives on Linux. A junction (mount point) is an empty
// directory whose reparse data buffer is kept byte for byte in the extended
// attribute kReparseAttribute; a POSIX symbolic link is read as a
// symbolic-link reparse point built from its target text.
#pragma once

#include <string>
#include <vector>

#include "win32/types.h"

namespace base {

constexpr char kReparseAttribute[] = "user.ktvhd.reparse";

// True when the object at path (UTF-8, not followed if a symbolic link)
// carries stored reparse data.
bool HasStoredReparseData(const std::string& path);

// The REPARSE_DATA_BUFFER (symbolic-link form) for a link whose target text
// is target: substitute and print name are both the target as written, and
// the relative flag is set unless it starts with '/'. False with *error for
// a target that is not valid UTF-8 or does not fit the buffer's 16-bit fields.
bool SymbolicLinkReparseData(const std::string& target, std::vector<BYTE>* data, DWORD* error);

}  // namespace base
