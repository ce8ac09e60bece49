// Just enough JSON writing for one-line reports: objects and arrays built
// member by member, texts escaped. Bytes of text that are not UTF-8 are
// written as U+FFFD each, so every document is UTF-8 (RFC 8259).
#pragma once

#include <cstdint>
#include <string>

namespace ktvhd_tool {

std::string JsonQuote(const std::string& text);

class JsonObject {
 public:
  JsonObject& Text(const std::string& key, const std::string& value);
  // Null when value is null.
  JsonObject& TextOrNull(const std::string& key, const std::string* value);
  JsonObject& Number(const std::string& key, uint64_t value);
  JsonObject& Bool(const std::string& key, bool value);
  JsonObject& Null(const std::string& key);
  JsonObject& Raw(const std::string& key, const std::string& json);
  std::string Json() const { return "{" + members_ + "}"; }

 private:
  JsonObject& Member(const std::string& key, const std::string& json);
  std::string members_;
};

class JsonArray {
 public:
  JsonArray& Raw(const std::string& json);
  std::string Json() const { return "[" + items_ + "]"; }

 private:
  std::string items_;
};

}  // namespace ktvhd_tool
