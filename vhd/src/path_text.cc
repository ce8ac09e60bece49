#include "path_text.h"

#include <vector>

namespace vhd {

namespace {

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string TidyPath(const std::string& path) {
  std::string out = path.size() > 0 && path[0] == '/' ? "/" : "";
  for (const std::string& part : Components(path)) {
    if (part == ".") continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  if (out.empty()) out = ".";
  return out;
}

std::string AbsolutePath(const std::string& folder, const std::string& path) {
  if (!path.empty() && path[0] == '/') return TidyPath(path);
  return TidyPath(JoinPath(folder, path));
}

std::string RelativeLocatorPath(const std::string& folder, const std::string& target) {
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

std::string LocatorTextToPath(const std::string& folder, const std::string& text) {
  if (text.empty()) return "";
  if (text.size() >= 2 && text[1] == ':') return "";               // C:\...
  if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') return "";  // \\server, \\?\.
  std::string path = text;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return AbsolutePath(folder, path);
}

}  // namespace vhd
