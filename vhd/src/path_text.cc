#include "path_text.h"

#include <cctype>
#include <vector>

namespace vhd {

namespace {

// The host's path grammar. POSIX: one separator, '/', and one root, "/".
// Windows: '\' and '/' both separate, '\' is written; a root is a drive
// ("C:\", or "C:" alone, relative to that drive's folder), a share
// ("\\server\share\") or the current drive's root ("\").
#ifdef _WIN32
constexpr char kSeparator = '\\';
bool IsSeparator(char c) { return c == '\\' || c == '/'; }
#else
constexpr char kSeparator = '/';
bool IsSeparator(char c) { return c == '/'; }
#endif

size_t FindSeparator(const std::string& path, size_t from) {
  for (size_t i = from; i < path.size(); ++i) {
    if (IsSeparator(path[i])) return i;
  }
  return std::string::npos;
}

size_t RFindSeparator(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1])) return i - 1;
  }
  return std::string::npos;
}

// How many leading characters of path are its root.
size_t RootLength(const std::string& path) {
#ifdef _WIN32
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  }
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    size_t server_end = FindSeparator(path, 2);
    if (server_end == std::string::npos) return path.size();
    size_t share_end = FindSeparator(path, server_end + 1);
    return share_end == std::string::npos ? path.size() : share_end + 1;
  }
#endif
  return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

// The root written with the host's separator.
std::string RootOf(const std::string& path) {
  std::string root = path.substr(0, RootLength(path));
  for (char& c : root) {
    if (IsSeparator(c)) c = kSeparator;
  }
  return root;
}

bool IsAbsolute(const std::string& path) {
#ifdef _WIN32
  size_t root = RootLength(path);
  return root >= 3 && IsSeparator(path[root - 1]);
#else
  return RootLength(path) == 1;
#endif
}

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = RootLength(path);
  while (i < path.size()) {
    size_t j = FindSeparator(path, i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

bool SameRoot(const std::string& a, const std::string& b) {
  std::string ra = RootOf(a), rb = RootOf(b);
  if (ra.size() != rb.size()) return false;
  for (size_t i = 0; i < ra.size(); ++i) {
#ifdef _WIN32
    if (std::tolower(static_cast<unsigned char>(ra[i])) !=
        std::tolower(static_cast<unsigned char>(rb[i]))) {
      return false;
    }
#else
    if (ra[i] != rb[i]) return false;
#endif
  }
  return true;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  size_t root = RootLength(path);
  size_t slash = RFindSeparator(path);
  if (slash == std::string::npos || slash < root) return root > 0 ? RootOf(path) : ".";
  if (slash + 1 == root) return RootOf(path);
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  size_t slash = RFindSeparator(path);
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t root = RootLength(path);
  if (start < root) start = root;
  return path.substr(start);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (IsSeparator(folder.back()) || RootLength(folder) == folder.size()) return folder + name;
  return folder + kSeparator + name;
}

std::string TidyPath(const std::string& path) {
  std::string out = RootOf(path);
  const size_t root = out.size();
  for (const std::string& part : Components(path)) {
    if (part == ".") continue;
    if (out.size() > root) out += kSeparator;
    out += part;
  }
  if (out.empty()) out = ".";
  return out;
}

std::string AbsolutePath(const std::string& folder, const std::string& path) {
  if (IsAbsolute(path)) return TidyPath(path);
#ifdef _WIN32
  // "\x" is rooted on the folder's drive.
  if (RootLength(path) == 1 && RootLength(folder) >= 2) {
    return TidyPath(folder.substr(0, 2) + path);
  }
#endif
  return TidyPath(JoinPath(folder, path));
}

std::string RelativeLocatorPath(const std::string& folder, const std::string& target) {
  // On another drive or share there is no relative way.
  if (!SameRoot(folder, target)) return AbsoluteLocatorPath(target);
  std::vector<std::string> from = Components(folder), to = Components(target);
  size_t common = 0;
  while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) ++common;
  std::string out;
  if (common == from.size()) out = ".\\";
  for (size_t i = common; i < from.size(); ++i) out += "..\\";
  for (size_t i = common; i < to.size(); ++i) {
    out += to[i];
    if (i + 1 < to.size()) out += '\\';
  }
  return out;
}

std::string AbsoluteLocatorPath(const std::string& target) {
  std::string out = target;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

bool LocatorsCanName(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return true;
#else
  return path.find('\\') == std::string::npos;
#endif
}

std::string LocatorTextToPath(const std::string& folder, const std::string& text) {
  if (text.empty()) return "";
#ifdef _WIN32
  // Device paths ("\\?\C:\x", "\\.\x") name files as they stand.
  if (text.size() >= 4 && text[0] == '\\' && text[1] == '\\' &&
      (text[2] == '?' || text[2] == '.') && text[3] == '\\') {
    return text;
  }
  return AbsolutePath(folder, text);
#else
  if (text.size() >= 2 && text[1] == ':') return "";                      // C:\...
  if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') return "";  // \\server, \\?\.
  std::string path = text;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return AbsolutePath(folder, path);
#endif
}

}  // namespace vhd
