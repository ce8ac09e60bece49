// Lexical path handling for the engine's UTF-8 paths (the host's grammar:
// POSIX, or Windows with drives, shares and either separator) and for the
// Windows-form texts stored in parent locators.
#pragma once

#include <string>

namespace vhd {

// "/a/b/c.vhd" -> "/a/b"; "c.vhd" -> "."; "/c.vhd" -> "/".
std::string FolderOf(const std::string& path);
// "/a/b/c.vhd" -> "c.vhd".
std::string NameOf(const std::string& path);
// folder + "/" + name, without doubling the separator.
std::string JoinPath(const std::string& folder, const std::string& name);
// Drops "." components and repeated separators; ".." is kept, because
// only the file system knows what it means next to a symbolic link.
std::string TidyPath(const std::string& path);
// Absolute form of path against folder (path unchanged when absolute).
std::string AbsolutePath(const std::string& folder, const std::string& path);

// The relative path from folder to target (both absolute, tidy), in the
// Windows form parent locators carry: ".\base.vhd", "..\x\base.vhd".
std::string RelativeLocatorPath(const std::string& folder, const std::string& target);
// "/srv/vm/base.vhd" -> "\srv\vm\base.vhd". Linux paths have no drive, so
// the absolute locator is rooted on the current drive in Windows' terms.
std::string AbsoluteLocatorPath(const std::string& target);

// Whether the locators can name path: a backslash separates a locator's
// components, so a POSIX path holding one ("base\1.vhd") would come back
// as another path. Always true on Windows, where it is a separator too.
bool LocatorsCanName(const std::string& path);

// A locator text as a POSIX path, or "" when it cannot name a file here
// (a drive letter, a UNC or device path). Relative texts are taken against
// folder.
std::string LocatorTextToPath(const std::string& folder, const std::string& text);

}  // namespace vhd
