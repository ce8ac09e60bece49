// Feeds arbitrary bytes to the control channel's message parsers, the
// requests a server reads and the replies a client reads, and to the line
// splitter and the path escaping. Nothing may crash; whatever parses is
// the one spelling of what it says (formatted again, it gives the same
// line); an escaped text unescapes to itself; the lines split out are the
// same however the bytes arrive.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/protocol.h"

namespace {

using control::Reply;

void Expect(bool condition) {
  if (!condition) abort();
}

// The line a reply is written as, for every kind but the result (whose
// message is free text).
std::string Formatted(const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::kLevel:
      return control::LevelLine(reply.index, reply.level);
    case Reply::Kind::kMerge:
      return control::MergeLine(reply.merge);
    case Reply::Kind::kStarted:
      return control::StartedLine(reply.merge.level, reply.merge.depth);
    case Reply::Kind::kProgress:
      return control::ProgressReplyLine(reply.done, reply.total);
    case Reply::Kind::kLeft:
      return control::LeftLine(reply.path);
    case Reply::Kind::kResult:
      break;
  }
  return control::ResultLine(reply.code, reply.message);
}

void CheckLine(const std::string& line) {
  control::Request request;
  std::string error;
  if (control::ParseRequest(line, &request, &error)) {
    Expect(control::FormatRequest(request) == line + "\n");
  } else {
    Expect(!error.empty());
  }
  Reply reply;
  if (control::ParseReply(line, &reply)) {
    if (reply.kind != Reply::Kind::kResult) {
      Expect(Formatted(reply) == line + "\n");
    } else {
      Reply again;
      Expect(control::ParseReply(Formatted(reply).substr(0, Formatted(reply).size() - 1), &again));
      Expect(again.kind == Reply::Kind::kResult && again.code == reply.code);
    }
  }
}

std::vector<std::string> Split(const std::string& bytes, const std::vector<size_t>& cuts,
                               bool* overflowed) {
  control::LineSplitter splitter;
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t cut : cuts) {
    const size_t end = std::min(bytes.size(), at + cut);
    splitter.Feed(bytes.data() + at, end - at);
    at = end;
    std::string line;
    while (splitter.Next(&line)) lines.push_back(line);
  }
  splitter.Feed(bytes.data() + at, bytes.size() - at);
  std::string line;
  while (splitter.Next(&line)) lines.push_back(line);
  *overflowed = splitter.overflowed();
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // Escaping: any text round-trips, and a field that unescapes is the
  // escaping of what it gives.
  std::string text;
  Expect(control::UnescapeField(control::EscapeField(bytes), &text) && text == bytes);
  if (control::UnescapeField(bytes, &text)) Expect(control::EscapeField(text) == bytes);

  // Every line of the input, as a request and as a reply.
  size_t start = 0;
  for (;;) {
    const size_t newline = bytes.find('\n', start);
    CheckLine(bytes.substr(start, newline == std::string::npos ? newline : newline - start));
    if (newline == std::string::npos) break;
    start = newline + 1;
  }

  // The same lines whether the bytes come at once or in pieces the input's
  // first bytes choose.
  std::vector<size_t> cuts;
  for (size_t i = 0; i < size && i < 8; ++i) cuts.push_back(1 + data[i] % 64);
  bool whole_overflowed = false;
  bool pieces_overflowed = false;
  const std::vector<std::string> whole = Split(bytes, {}, &whole_overflowed);
  const std::vector<std::string> pieces = Split(bytes, cuts, &pieces_overflowed);
  if (!whole_overflowed && !pieces_overflowed) Expect(whole == pieces);
  return 0;
}
