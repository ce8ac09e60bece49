#include "json_text.h"

#include <cstdio>

namespace ktvhd_tool {

std::string JsonQuote(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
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

JsonObject& JsonObject::Raw(const std::string& key, const std::string& json) {
  return Member(key, json);
}

JsonArray& JsonArray::Raw(const std::string& json) {
  if (!items_.empty()) items_ += ",";
  items_ += json;
  return *this;
}

}  // namespace ktvhd_tool
