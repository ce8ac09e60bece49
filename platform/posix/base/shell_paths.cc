// The four shell path utilities, with the platform's rules carried over to
// '/' as the separator: a path is rooted when it starts with '/', and "//"
// at the start marks a network root that is never removed.
#include <string>
#include <vector>

#include "base/full_path.h"
#include "win32/paths.h"
#include "win32/system.h"

namespace {

// The longest path the shell utilities produce, without the terminator.
constexpr size_t kLongestShellPath = MAX_PATH - 1;

// Length of the root at the start of path: 0, 1 ("/") or 2 ("//").
size_t RootLength(const std::u16string& path) {
  if (path.size() >= 2 && path[0] == u'/' && path[1] == u'/') return 2;
  return !path.empty() && path[0] == u'/' ? 1 : 0;
}

// True when path ends in '/' after a component that names a folder (not
// "." or ".."): the trailing '/' then stays.
bool KeepsTrailingSeparator(const std::u16string& path, size_t root) {
  if (path.size() <= root || path.back() != u'/') return false;
  const std::u16string inner = path.substr(root, path.size() - 1 - root);
  const size_t slash = inner.rfind(u'/');
  const std::u16string last = slash == std::u16string::npos ? inner : inner.substr(slash + 1);
  return last != u"." && last != u"..";
}

// Drops "." components and resolves ".." against the component before it.
// ".." at a root is dropped (nothing is above the root); at the start of a
// relative path it has nothing to cancel, so it stays. A trailing '/' stays
// after a folder's name.
std::u16string Canonicalize(const std::u16string& path) {
  const size_t root = RootLength(path);
  const std::u16string collapsed = base::CollapseComponents(path, root, root > 0);
  std::u16string out = path.substr(0, root) + collapsed;
  if (!collapsed.empty() && KeepsTrailingSeparator(path, root)) out += u'/';
  return out;
}

}  // namespace

LPWSTR WINAPI PathFindExtensionW(LPCWSTR pszPath) {
  if (pszPath == nullptr) return nullptr;
  const WCHAR* last_dot = nullptr;
  const WCHAR* p = pszPath;
  for (; *p != 0; ++p) {
    // As on the platform, a space ends an extension as a separator does.
    if (*p == u'/' || *p == u' ') {
      last_dot = nullptr;
    } else if (*p == u'.') {
      last_dot = p;
    }
  }
  return const_cast<LPWSTR>(last_dot != nullptr ? last_dot : p);
}

BOOL WINAPI PathIsRelativeW(LPCWSTR pszPath) { return pszPath == nullptr || pszPath[0] != u'/'; }

BOOL WINAPI PathRemoveFileSpecW(LPWSTR pszPath) {
  if (pszPath == nullptr) return FALSE;
  WCHAR* rest = pszPath;
  if (*rest == u'/') ++rest;
  if (*rest == u'/') ++rest;
  // The cut goes at the last separator after the root; with none, the
  // whole remainder is the file name and the root is what stays.
  WCHAR* cut = rest;
  for (WCHAR* p = rest; *p != 0; ++p) {
    if (*p == u'/') cut = p;
  }
  if (*cut == 0) return FALSE;
  *cut = 0;
  return TRUE;
}

BOOL WINAPI PathAppendW(LPWSTR pszPath, LPCWSTR pszMore) {
  if (pszPath == nullptr || pszMore == nullptr) return FALSE;
  try {
    // A leading separator on the appended part does not make it replace the
    // base: it is appended all the same. A network root ("//") does.
    std::u16string more(pszMore);
    std::u16string joined;
    if (RootLength(more) == 2) {
      joined = more;
    } else {
      size_t skip = more.find_first_not_of(u'/');
      more.erase(0, skip == std::u16string::npos ? more.size() : skip);
      joined = pszPath;
      if (!joined.empty() && !more.empty() && joined.back() != u'/') joined += u'/';
      joined += more;
    }
    std::u16string result = Canonicalize(joined);
    if (result.size() > kLongestShellPath) return FALSE;
    result.copy(pszPath, result.size());
    pszPath[result.size()] = 0;
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}
