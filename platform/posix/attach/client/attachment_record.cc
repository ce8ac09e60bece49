/*
 * Stores an attachment as text, one key=value pair a line, and reads it back. Values are escaped
 * on the way out so that none can break a line, and unescaped after the line is split. Writing
 * goes through a temporary file and a rename, so a reader finds either the old record or the new
 * one, whole.
 */
#include "attach/attachment_record.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/unique_fd.h"

namespace attach {

namespace {

// Escapes only what would upset the line format, plus the percent sign itself so that the escaping
// can be undone: "a%b" and a newline become "a%25b%0A". An equals sign stays as it is.
std::string Escape(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (c == '%' || c == '\n' || c == '\r' || c == '\0') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Unescape(const std::string& value, std::string* out) {
  out->clear();
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      *out += value[i];
      continue;
    }
    // Both digits must be there: "%0" has size 2, so i + 2 reaches the end and the value is
    // refused.
    if (i + 2 >= value.size()) return false;
    int high = HexDigit(value[i + 1]);
    int low = HexDigit(value[i + 2]);
    if (high < 0 || low < 0) return false;
    *out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

bool ParseFlag(const std::string& value, bool* flag) {
  if (value != "0" && value != "1") return false;
  *flag = value == "1";
  return true;
}

}  // namespace

std::string FormatAttachmentRecord(const AttachmentRecord& record) {
  std::string out;
  out += "device=" + Escape(record.device) + "\n";
  out += "image=" + Escape(record.image) + "\n";
  for (const std::string& ancestor : record.ancestors) out += "level=" + Escape(ancestor) + "\n";
  out += std::string("read_only=") + (record.read_only ? "1" : "0") + "\n";
  out += std::string("permanent=") + (record.permanent ? "1" : "0") + "\n";
  out += std::string("no_drive_letter=") + (record.no_drive_letter ? "1" : "0") + "\n";
  out += "server_pid=" + std::to_string(record.server_pid) + "\n";
  out += "attached_at=" + std::to_string(record.attached_at) + "\n";
  return out;
}

// Starts from a default record, so keys that are absent keep their defaults. On failure the record
// may be partly filled. Repeated level lines add up in file order; for other known keys the last
// line wins.
bool ParseAttachmentRecord(const std::string& text, AttachmentRecord* record) {
  *record = AttachmentRecord();
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The first equals sign ends the key, so a path may contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    std::string key = line.substr(0, eq);
    std::string value;
    if (!Unescape(line.substr(eq + 1), &value)) return false;
    if (key == "device") {
      record->device = value;
    } else if (key == "image") {
      record->image = value;
    } else if (key == "level") {
      record->ancestors.push_back(value);
    } else if (key == "read_only") {
      if (!ParseFlag(value, &record->read_only)) return false;
    } else if (key == "permanent") {
      if (!ParseFlag(value, &record->permanent)) return false;
    } else if (key == "no_drive_letter") {
      if (!ParseFlag(value, &record->no_drive_letter)) return false;
    } else if (key == "server_pid") {
      // Text without a leading number gives 0, which HeldFile refuses as a process number.
      record->server_pid = static_cast<pid_t>(atol(value.c_str()));
    } else if (key == "attached_at") {
      record->attached_at = atoll(value.c_str());
    }
    // Unknown keys come from a newer server; they are not ours to refuse.
  }
  return !record->device.empty() && !record->image.empty();
}

bool WriteAttachmentRecord(const std::string& path, const AttachmentRecord& record) {
  const std::string text = FormatAttachmentRecord(record);
  const std::string temp = path + ".new";
  base::UniqueFd fd(
      open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return false;
  // A short write counts as a failure, since half a record must not be renamed into place.
  if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    unlink(temp.c_str());
    return false;
  }
  fd.Reset();
  if (rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool ReadAttachmentRecord(const std::string& path, AttachmentRecord* record) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  return ParseAttachmentRecord(text.str(), record);
}

}  // namespace attach
