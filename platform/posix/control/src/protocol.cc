/*
 * Turns control requests and replies into text lines and back. Fields are separated by single
 * spaces and a line ends at a newline, so paths are percent-escaped to hold neither. Bytes off a
 * socket go into LineSplitter::Feed, come out of Next as lines without their newline, and then go
 * to ParseRequest or ParseReply. The parsers are strict: a number or a path has one accepted
 * spelling, and the caller's result is written only when the whole line is good. Each Format or
 * Line function must keep the field order its parser expects.
 */
#include "control/protocol.h"

namespace control {
namespace {

// Covers the space and control characters, which would break fields or lines, and the percent sign
// itself. Bytes from 0x80 up pass unchanged, so UTF-8 paths stay readable.
bool NeedsEscape(unsigned char c) { return c <= 0x20 || c == '%' || c == 0x7f; }

// Lowercase digits are refused because EscapeField writes uppercase ones; "%0a" is therefore not a
// second spelling of "%0A".
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Neighbouring spaces give empty fields: "a  b" becomes "a", "" and "b". An empty line gives one
// empty field, so callers may read fields[0] without a check.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t space = line.find(' ', start);
    fields.push_back(line.substr(start, space == std::string::npos ? space : space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return fields;
}

// Decimal digits only, no sign, no leading zeros but "0" itself, within max.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  // UINT64_MAX, 18446744073709551615, has 20 digits, so longer text can't fit.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, as the product could wrap. With result at 1844674407370955161, a
    // next digit of 5 still fits and gives UINT64_MAX, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  if (result > max) return false;
  *value = result;
  return true;
}

bool Number32(const std::string& text, uint32_t* value) {
  uint64_t wide = 0;
  if (!ParseNumber(text, UINT32_MAX, &wide)) return false;
  *value = static_cast<uint32_t>(wide);
  return true;
}

bool Number64(const std::string& text, uint64_t* value) {
  return ParseNumber(text, UINT64_MAX, value);
}

bool AllFieldsNonEmpty(const std::vector<std::string>& fields) {
  for (const std::string& field : fields) {
    if (field.empty()) return false;
  }
  return true;
}

}  // namespace

// A space is 0x20, so its high half gives '2' and its low half '0': "a b" becomes "a%20b", and
// "50%" becomes "50%25".
std::string EscapeField(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (NeedsEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The strict inverse of EscapeField. A raw byte that should have been escaped is refused, and so
// is an escape that wasn't needed, such as "%41" for "A". On failure the output string is left
// untouched.
bool UnescapeField(const std::string& field, std::string* text) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(field[i]);
    if (c != '%') {
      if (NeedsEscape(c)) return false;
      out += static_cast<char>(c);
      continue;
    }
    // Both hex digits must be there: "%20" has size 3 and passes at i = 0, "%2" has size 2 and
    // fails.
    if (i + 2 >= field.size()) return false;
    const int high = HexValue(field[i + 1]);
    const int low = HexValue(field[i + 2]);
    if (high < 0 || low < 0) return false;
    const unsigned char decoded = static_cast<unsigned char>(high * 16 + low);
    // One spelling per text: only what must be escaped is.
    if (!NeedsEscape(decoded)) return false;
    out += static_cast<char>(decoded);
    i += 2;
  }
  *text = std::move(out);
  return true;
}

std::string FormatRequest(const Request& request) {
  if (request.kind == Request::Kind::kStatus) return "status\n";
  return "merge " + std::to_string(request.dev) + " " + std::to_string(request.ino) + " " +
         std::to_string(request.depth) + "\n";
}

// Expects the line without its newline, as LineSplitter::Next returns it. Sets the request on
// success and the error text on failure, never both.
bool ParseRequest(const std::string& line, Request* request, std::string* error) {
  const std::vector<std::string> fields = Split(line);
  Request parsed;
  if (fields.size() == 1 && fields[0] == "status") {
    parsed.kind = Request::Kind::kStatus;
  } else if (fields.size() == 4 && fields[0] == "merge") {
    parsed.kind = Request::Kind::kMerge;
    // Empty fields need no check of their own here, since ParseNumber refuses empty text. Depth 0
    // is well formed as a number but would merge nothing, so it is refused too.
    if (!Number64(fields[1], &parsed.dev) || !Number64(fields[2], &parsed.ino) ||
        !Number32(fields[3], &parsed.depth) || parsed.depth == 0) {
      *error = "merge takes a level's device and inode numbers and a depth of at least 1";
      return false;
    }
  } else {
    *error = "unknown request (the requests are \"status\" and \"merge DEV INO DEPTH\")";
    return false;
  }
  *request = parsed;
  return true;
}

// The path is the one field here that could hold a space or newline, so it alone is escaped.
std::string LevelLine(uint32_t index, const Level& level) {
  return "level " + std::to_string(index) + " " + std::to_string(level.dev) + " " +
         std::to_string(level.ino) + " " + EscapeField(level.path) + "\n";
}

// The running and done forms order their fields differently: done puts the result code before
// level and depth. ParseReply tells the forms apart by the second word and the field count.
std::string MergeLine(const MergeState& state) {
  switch (state.phase) {
    case MergeState::Phase::kIdle:
      return "merge idle\n";
    case MergeState::Phase::kRunning:
      return "merge running " + std::to_string(state.level) + " " + std::to_string(state.depth) +
             " " + std::to_string(state.done) + " " + std::to_string(state.total) + "\n";
    case MergeState::Phase::kDone:
      break;
  }
  return "merge done " + std::to_string(state.code) + " " + std::to_string(state.level) + " " +
         std::to_string(state.depth) + "\n";
}

std::string StartedLine(uint32_t level, uint32_t depth) {
  return "started " + std::to_string(level) + " " + std::to_string(depth) + "\n";
}

std::string ProgressReplyLine(uint64_t done, uint64_t total) {
  return "progress " + std::to_string(done) + " " + std::to_string(total) + "\n";
}

std::string LeftLine(const std::string& path) { return "left " + EscapeField(path) + "\n"; }

// The message is the last thing on the line and goes out unescaped, spaces included. Newlines,
// carriage returns and nulls become spaces so the reply stays one line. An empty message leaves no
// trailing space: "result 0".
std::string ResultLine(uint32_t code, const std::string& message) {
  std::string text;
  for (char c : message) text += (c == '\n' || c == '\r' || c == '\0') ? ' ' : c;
  return "result " + std::to_string(code) + (text.empty() ? "" : " " + text) + "\n";
}

bool ParseReply(const std::string& line, Reply* reply) {
  Reply parsed;
  // The result's message is free text: split off only its code.
  if (line.compare(0, 7, "result ") == 0) {
    const size_t space = line.find(' ', 7);
    parsed.kind = Reply::Kind::kResult;
    // In "result 5 no room" the next space is at 8, so the code is the one character at 7 and the
    // message starts at 9. With no space the rest of the line is the code and the message stays
    // empty.
    if (!Number32(line.substr(7, space == std::string::npos ? space : space - 7), &parsed.code)) {
      return false;
    }
    if (space != std::string::npos) parsed.message = line.substr(space + 1);
    *reply = std::move(parsed);
    return true;
  }
  const std::vector<std::string> fields = Split(line);
  // Refuses doubled or trailing spaces. It also refuses a level or left line with an empty path,
  // which UnescapeField alone would accept.
  if (!AllFieldsNonEmpty(fields)) return false;
  const std::string& kind = fields[0];
  // The field counts here and below include the leading keyword.
  if (kind == "level" && fields.size() == 5) {
    parsed.kind = Reply::Kind::kLevel;
    if (!Number32(fields[1], &parsed.index) || !Number64(fields[2], &parsed.level.dev) ||
        !Number64(fields[3], &parsed.level.ino) || !UnescapeField(fields[4], &parsed.level.path)) {
      return false;
    }
  } else if (kind == "merge" && fields.size() == 2 && fields[1] == "idle") {
    parsed.kind = Reply::Kind::kMerge;
    parsed.merge.phase = MergeState::Phase::kIdle;
  } else if (kind == "merge" && fields.size() == 6 && fields[1] == "running") {
    parsed.kind = Reply::Kind::kMerge;
    parsed.merge.phase = MergeState::Phase::kRunning;
    if (!Number32(fields[2], &parsed.merge.level) || !Number32(fields[3], &parsed.merge.depth) ||
        !Number64(fields[4], &parsed.merge.done) || !Number64(fields[5], &parsed.merge.total)) {
      return false;
    }
  } else if (kind == "merge" && fields.size() == 5 && fields[1] == "done") {
    parsed.kind = Reply::Kind::kMerge;
    parsed.merge.phase = MergeState::Phase::kDone;
    if (!Number32(fields[2], &parsed.merge.code) || !Number32(fields[3], &parsed.merge.level) ||
        !Number32(fields[4], &parsed.merge.depth)) {
      return false;
    }
  } else if (kind == "started" && fields.size() == 3) {
    // Level and depth land in the merge member, but the kind, not the merge phase, says what the
    // line was.
    parsed.kind = Reply::Kind::kStarted;
    if (!Number32(fields[1], &parsed.merge.level) || !Number32(fields[2], &parsed.merge.depth)) {
      return false;
    }
  } else if (kind == "progress" && fields.size() == 3) {
    parsed.kind = Reply::Kind::kProgress;
    if (!Number64(fields[1], &parsed.done) || !Number64(fields[2], &parsed.total)) return false;
  } else if (kind == "left" && fields.size() == 2) {
    parsed.kind = Reply::Kind::kLeft;
    if (!UnescapeField(fields[1], &parsed.path)) return false;
  } else {
    return false;
  }
  *reply = std::move(parsed);
  return true;
}

// Only the part after the last newline is measured, because complete lines may pile up until Next
// takes them. Once the limit is passed, the splitter ignores further data.
void LineSplitter::Feed(const char* data, size_t size) {
  if (overflowed_) return;
  pending_.append(data, size);
  const size_t newline = pending_.rfind('\n');
  const size_t tail =
      newline == std::string::npos ? pending_.size() : pending_.size() - newline - 1;
  if (tail > kMaxLineLength) overflowed_ = true;
}

// False means either that no whole line has arrived yet or that the next one is too long;
// overflowed_ tells the two apart. An overlong line stays in the buffer, so later calls fail on it
// again.
bool LineSplitter::Next(std::string* line) {
  const size_t newline = pending_.find('\n');
  if (newline == std::string::npos) return false;
  if (newline > kMaxLineLength) {
    overflowed_ = true;
    return false;
  }
  *line = pending_.substr(0, newline);
  // The extra one removes the newline, which the returned line doesn't include.
  pending_.erase(0, newline + 1);
  return true;
}

}  // namespace control
