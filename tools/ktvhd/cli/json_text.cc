/*
 * Builds JSON text by appending to strings. Each JsonObject method turns its value into JSON and
 * hands it to Member, which quotes the key and places the comma, so Json() can close the object
 * after any member. JsonQuote does the escaping for keys and texts alike, stepping through its
 * input by the lengths that Utf8SequenceAt returns.
 */
#include "cli/json_text.h"

#include <cstdio>

namespace ktvhd_tool {

namespace {

// The length of the well-formed UTF-8 sequence text holds at at (Unicode's
// table of well-formed byte sequences: no overlong forms, no surrogates,
// nothing past U+10FFFF), or 0 when none starts there.
size_t Utf8SequenceAt(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 with a second byte below A0 would be an overlong form; ED with one above 9F would be a
    // surrogate (ED A0 80 is U+D800).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A continuation byte without its lead (80 to BF), C0, C1, or F5 and above.
    return 0;
  }
  // Relies on at being below text.size(); the reads that follow then stay inside the text.
  if (text.size() - at < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string JsonQuote(const std::string& text) {
  std::string quoted = "\"";
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    const size_t length = Utf8SequenceAt(text, at);
    if (length == 0) {
      // A byte of no UTF-8 character (a file name in another encoding):
      // U+FFFD, so the document stays UTF-8 as JSON must be.
      quoted += "\\ufffd";
      ++at;
      continue;
    }
    if (length > 1) {
      quoted.append(text, at, length);
      at += length;
      continue;
    }
    ++at;
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          quoted += escape;
        } else {
          quoted += c;
        }
    }
  }
  return quoted + "\"";
}

JsonObject& JsonObject::Member(const std::string& key, const std::string& json) {
  // Keys are not compared with earlier ones, so a key given twice appears twice.
  if (!members_.empty()) members_ += ",";
  members_ += JsonQuote(key) + ":" + json;
  return *this;
}

JsonObject& JsonObject::Text(const std::string& key, const std::string& value) {
  return Member(key, JsonQuote(value));
}

JsonObject& JsonObject::TextOrNull(const std::string& key, const std::string* value) {
  return Member(key, value == nullptr ? "null" : JsonQuote(*value));
}

JsonObject& JsonObject::Number(const std::string& key, uint64_t value) {
  return Member(key, std::to_string(value));
}

JsonObject& JsonObject::Bool(const std::string& key, bool value) {
  return Member(key, value ? "true" : "false");
}

JsonObject& JsonObject::Null(const std::string& key) { return Member(key, "null"); }

// json goes in unescaped, so it must already be a complete JSON value, such as another object's
// Json().
JsonObject& JsonObject::Raw(const std::string& key, const std::string& json) {
  return Member(key, json);
}

JsonArray& JsonArray::Raw(const std::string& json) {
  if (!items_.empty()) items_ += ",";
  items_ += json;
  return *this;
}

}  // namespace ktvhd_tool
