#include "cli/failure.h"

#include "cli/error_meanings.h"

namespace ktvhd_tool {

std::string FailureText(const Failure& failure) {
  std::string text = "cannot " + failure.action + " " + failure.path + failure.detail + ": ";
  // The tool's own refusals carry no code, only their cause.
  if (failure.code == 0 && failure.call.empty() && !failure.cause.empty())
    return text + failure.cause;
  if (!failure.call.empty()) text += failure.call + " failed with ";
  text += failure.cause.empty() ? DescribeError(failure.code)
                                : DescribeErrorCode(failure.code) + ": " + failure.cause;
  if (!failure.hint.empty()) text += " (" + failure.hint + ")";
  return text;
}

std::string ShellWord(const std::string& text) {
  bool plain = !text.empty();
  for (unsigned char c : text) {
    bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' ||
                c == '@' || c == '=';
#if defined(_WIN32)
    safe = safe || c == '\\';  // the separator there, an escape in a POSIX shell
#endif
    if (!safe) plain = false;
  }
  if (plain) return text;
#if defined(_WIN32)
  return "\"" + text + "\"";
#else
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
#endif
}

JsonObject FailureJson(const Failure& failure) {
  const ErrorMeaning* meaning = FindErrorMeaning(failure.code);
  JsonObject json;
  json.Text("action", failure.action).Text("path", failure.path);
  if (failure.call.empty()) {
    json.Null("call");
  } else {
    json.Text("call", failure.call);
  }
  json.Number("code", failure.code);
  if (meaning == nullptr) {
    json.Null("name").Text("meaning", "no description is known for this code");
  } else {
    json.Text("name", meaning->name).Text("meaning", meaning->meaning);
  }
  if (!failure.cause.empty()) json.Text("cause", failure.cause);
  if (!failure.hint.empty()) json.Text("hint", failure.hint);
  return json;
}

}  // namespace ktvhd_tool
