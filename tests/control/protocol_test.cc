/*
 * Pins down a line-based text protocol: single spaces part the words, paths travel
 * percent-escaped, and a newline ends each message. The formatters append that newline while the
 * parsers take the line without it, which is the form LineSplitter hands out. Parsing is strict,
 * so the lists of refused input define the format as much as the round trips do.
 */
#include "control/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace control {
namespace {

TEST(ControlProtocol, PathsRoundTripWithOnlyTheUnsafeBytesEscaped) {
  struct Case {
    // The explicit lengths keep control bytes and an embedded NUL in the text; a plain literal
    // would stop at the NUL in "n\0l".
    std::string text;
    std::string field;
  } cases[] = {
      {"/srv/vm/base.vhd", "/srv/vm/base.vhd"},
      {"/a b/c%d", "/a%20b/c%25d"},
      {std::string("/x\ny\r\tz\x7f", 8), "/x%0Ay%0D%09z%7F"},
      {std::string("n\0l", 3), "n%00l"},
      {"/dir/\xc3\xa9t\xc3\xa9.vhd", "/dir/\xc3\xa9t\xc3\xa9.vhd"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeField(c.text), c.field);
    std::string back;
    ASSERT_TRUE(UnescapeField(c.field, &back)) << c.field;
    EXPECT_EQ(back, c.text);
  }
}

TEST(ControlProtocol, MalformedEscapesAreRefused) {
  // One byte has one accepted spelling. "%41" is refused because 'A' needs no escape, "%0a"
  // because the hex digits must be upper case, and "a b" because a raw space would end the field.
  for (const char* field : {"%", "%2", "%zz", "%2f", "%41", "a b", "a\tb", "%0a"}) {
    std::string text;
    EXPECT_FALSE(UnescapeField(field, &text)) << field;
  }
}

TEST(ControlProtocol, RequestsRoundTripAndBadOnesAreRefused) {
  Request merge;
  merge.kind = Request::Kind::kMerge;
  merge.dev = 2049;
  // 2^64 - 1, the largest inode number that fits; 18446744073709551616 is among the refused lines
  // below.
  merge.ino = 18446744073709551615ull;
  merge.depth = 3;
  EXPECT_EQ(FormatRequest(merge), "merge 2049 18446744073709551615 3\n");
  Request parsed;
  std::string error;
  ASSERT_TRUE(ParseRequest("merge 2049 18446744073709551615 3", &parsed, &error)) << error;
  EXPECT_EQ(parsed.kind, Request::Kind::kMerge);
  EXPECT_EQ(parsed.dev, 2049u);
  EXPECT_EQ(parsed.ino, 18446744073709551615ull);
  EXPECT_EQ(parsed.depth, 3u);
  ASSERT_TRUE(ParseRequest("status", &parsed, &error));
  EXPECT_EQ(parsed.kind, Request::Kind::kStatus);

  // Numbers must be in canonical decimal and in range: "01" and "-1" fail, a depth of 0 fails, and
  // 4294967296 is one past 32 bits. Each refusal must also fill in the error text.
  for (const char* line : {"", "status ", "Status", "merge 1 2", "merge 1 2 0",
                           "merge 1 2 4294967296", "merge -1 2 1", "merge 01 2 1", "merge 1  2 1",
                           "merge 18446744073709551616 2 1", "merge 1 2 1 extra", "compact 1 2"}) {
    error.clear();
    EXPECT_FALSE(ParseRequest(line, &parsed, &error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

TEST(ControlProtocol, RepliesRoundTrip) {
  Level level{66305, 1234, "/srv/vm/a b.vhd"};
  MergeState running{MergeState::Phase::kRunning, 1, 2, 4096, 1048576, 0};
  MergeState done{MergeState::Phase::kDone, 1, 1, 0, 0, 170};
  struct Case {
    std::string line;
    Reply::Kind kind;
  } cases[] = {
      {LevelLine(2, level), Reply::Kind::kLevel},
      {MergeLine(MergeState()), Reply::Kind::kMerge},
      {MergeLine(running), Reply::Kind::kMerge},
      {MergeLine(done), Reply::Kind::kMerge},
      {StartedLine(1, 2), Reply::Kind::kStarted},
      {ProgressReplyLine(7, 9), Reply::Kind::kProgress},
      {LeftLine("/srv/vm/mid.vhd"), Reply::Kind::kLeft},
      {ResultLine(87, "it is the top\nlevel"), Reply::Kind::kResult},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.line.back(), '\n');
    const std::string body = c.line.substr(0, c.line.size() - 1);
    ASSERT_EQ(body.find('\n'), std::string::npos) << body;
    Reply reply;
    ASSERT_TRUE(ParseReply(body, &reply)) << body;
    EXPECT_EQ(reply.kind, c.kind) << body;
  }
  Reply reply;
  ASSERT_TRUE(ParseReply("level 2 66305 1234 /srv/vm/a%20b.vhd", &reply));
  EXPECT_EQ(reply.index, 2u);
  EXPECT_EQ(reply.level.dev, 66305u);
  EXPECT_EQ(reply.level.ino, 1234u);
  EXPECT_EQ(reply.level.path, "/srv/vm/a b.vhd");
  ASSERT_TRUE(ParseReply("merge running 1 2 4096 1048576", &reply));
  EXPECT_EQ(reply.merge.phase, MergeState::Phase::kRunning);
  EXPECT_EQ(reply.merge.level, 1u);
  EXPECT_EQ(reply.merge.depth, 2u);
  EXPECT_EQ(reply.merge.done, 4096u);
  EXPECT_EQ(reply.merge.total, 1048576u);
  // A finished merge puts its code first, then level and depth, unlike the running form, which
  // starts with level and depth.
  ASSERT_TRUE(ParseReply("merge done 170 1 1", &reply));
  EXPECT_EQ(reply.merge.phase, MergeState::Phase::kDone);
  EXPECT_EQ(reply.merge.code, 170u);
  ASSERT_TRUE(ParseReply("result 87 it is the top level", &reply));
  EXPECT_EQ(reply.code, 87u);
  EXPECT_EQ(reply.message, "it is the top level");
  ASSERT_TRUE(ParseReply("result 0", &reply));
  EXPECT_EQ(reply.code, 0u);
  EXPECT_EQ(reply.message, "");
}

TEST(ControlProtocol, MalformedRepliesAreRefused) {
  // Spaces inside a path are refused for "level" and "left", whereas the free text after a result
  // code may contain them.
  for (const char* line :
       {"", "level 1 2 3", "level 1 2 3 a b", "level x 2 3 /a", "merge", "merge busy",
        "merge running 1 2 3", "merge done 1 2", "started 1", "progress 1", "progress 1 -2", "left",
        "left a b", "result", "result x", "result  0", "hello 1"}) {
    Reply reply;
    EXPECT_FALSE(ParseReply(line, &reply)) << line;
  }
}

TEST(ControlProtocol, LinesAreSplitWhereverTheBytesArrive) {
  LineSplitter lines;
  const std::string stream = "ktvhd-control 1\nprogress 1 2\nresult 0\n";
  // Feeding one byte at a time forces the splitter to keep partial lines between calls.
  for (char c : stream) lines.Feed(&c, 1);
  std::string line;
  ASSERT_TRUE(lines.Next(&line));
  EXPECT_EQ(line, kGreeting);
  ASSERT_TRUE(lines.Next(&line));
  EXPECT_EQ(line, "progress 1 2");
  ASSERT_TRUE(lines.Next(&line));
  EXPECT_EQ(line, "result 0");
  EXPECT_FALSE(lines.Next(&line));
  // An unfinished tail is held back without counting as an overflow.
  lines.Feed("resu", 4);
  EXPECT_FALSE(lines.Next(&line));
  EXPECT_FALSE(lines.overflowed());
}

TEST(ControlProtocol, AnOverlongLineStopsTheSplitter) {
  LineSplitter lines;
  // One byte over the limit with no newline. Overflow is final: the newline fed afterwards does
  // not turn the held bytes into a line.
  const std::string big(kMaxLineLength + 1, 'x');
  lines.Feed(big.data(), big.size());
  EXPECT_TRUE(lines.overflowed());
  lines.Feed("\n", 1);
  std::string line;
  EXPECT_FALSE(lines.Next(&line));
}

}  // namespace
}  // namespace control
