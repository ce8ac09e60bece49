// Chains and identity over the scripted service: merge, compaction, the
// parent-location query with each of its branches, identifiers, and the
// identifier's text form.
#include <deque>

#include "base/debug_output.h"
#include "fake_service_fixture.h"

namespace disks_test {
namespace {

class ChainTest : public FakeServiceTest {};

TEST_F(ChainTest, MergeAsksForTheCallersDepth) {
  for (uint32_t depth : {1u, 2u}) {
    SCOPED_TRACE(depth);
    fakevd::Reset();
    EXPECT_EQ(KTVHD_Merge(u"/vm/child.vhd", depth), 1);
    EXPECT_EQ(CalledFunctions(), (std::vector<std::string>{"OpenVirtualDisk", "MergeVirtualDisk"}));
    // The chain must be opened writable one level deeper than the merge depth, since the target of
    // the merge is written too: depth 1 involves the child and its parent, so rwDepth is 2.
    EXPECT_EQ(CallsTo("OpenVirtualDisk")[0].rwDepth, depth + 1);
    const auto merge = CallsTo("MergeVirtualDisk")[0];
    EXPECT_EQ(merge.handle, OpenedDisk());
    EXPECT_EQ(merge.flags, 0u);
    ASSERT_TRUE(merge.parametersGiven);
    EXPECT_EQ(merge.version, 1u);
    EXPECT_EQ(merge.mergeDepth, depth);
    // With no OVERLAPPED given, the service call is synchronous, so the disk can be closed as soon
    // as it returns.
    EXPECT_FALSE(merge.overlappedGiven);
    EXPECT_EQ(TimesClosed(OpenedDisk()), 1u);
  }
}

TEST_F(ChainTest, RefusedMergeIsReported) {
  fakevd::Scripted().mergeCode = ERROR_NOT_SUPPORTED;
  OutputCapture capture;
  EXPECT_EQ(KTVHD_Merge(u"/vm/child.vhd", 1), 0);
  capture.Finish();
  ExpectLines(capture, {u"[KT-VHD]MergeVirtualDisk(/vm/child.vhd) error(50)"});
  // The code must still be readable after the disk has been closed, so cleanup may not overwrite
  // the last error.
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(TimesClosed(OpenedDisk()), 1u);
}

// The read-only attachment only serves the compaction: its failure is
// reported and the compaction still runs and decides the result.
TEST_F(ChainTest, CompactAttachesForTheDurationAndDecidesByTheCompaction) {
  const struct {
    DWORD attachCode;
    DWORD compactCode;
    int32_t result;
    std::vector<std::u16string> lines;
  } cases[] = {
      {0, 0, 1, {}},
      {ERROR_NOT_SUPPORTED, 0, 1, {u"[KT-VHD]AttachVirtualDisk(/vm/d.vhd) error(50)"}},
      {0, ERROR_DISK_FULL, 0, {u"[KT-VHD]CompactVirtualDisk(/vm/d.vhd) error(112)"}},
      {ERROR_NOT_SUPPORTED,
       ERROR_NOT_SUPPORTED,
       0,
       {u"[KT-VHD]AttachVirtualDisk(/vm/d.vhd) error(50)",
        u"[KT-VHD]CompactVirtualDisk(/vm/d.vhd) error(50)"}},
  };
  // The call sequence is the same in all four cases. A failed attach adds its own line but leaves
  // the result at 1 when the compaction succeeds; when both fail, the lines appear in call order.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.attachCode << "," << c.compactCode);
    fakevd::Reset();
    fakevd::Scripted().attachCode = c.attachCode;
    fakevd::Scripted().compactCode = c.compactCode;
    OutputCapture capture;
    EXPECT_EQ(KTVHD_Compact(u"/vm/d.vhd"), c.result);
    capture.Finish();
    ExpectLines(capture, c.lines);
    EXPECT_EQ(CalledFunctions(), (std::vector<std::string>{"OpenVirtualDisk", "AttachVirtualDisk",
                                                           "CompactVirtualDisk"}));
    const auto attach = CallsTo("AttachVirtualDisk")[0];
    EXPECT_EQ(attach.handle, OpenedDisk());
    EXPECT_EQ(attach.flags, 3u);  // read-only, no drive letter, not permanent
    EXPECT_FALSE(attach.securityDescriptorGiven);
    EXPECT_EQ(attach.providerFlags, 0u);
    EXPECT_EQ(attach.version, 1u);
    const auto compact = CallsTo("CompactVirtualDisk")[0];
    EXPECT_EQ(compact.handle, OpenedDisk());
    EXPECT_EQ(compact.flags, 0u);
    ASSERT_TRUE(compact.parametersGiven);
    EXPECT_EQ(compact.version, 1u);
    EXPECT_EQ(TimesClosed(OpenedDisk()), 1u);
  }
}

// One scripted answer of the parent-location query.
struct LocationAnswer {
  // Returned as the query's result. The one exception is a text too large for the caller's buffer,
  // which yields ERROR_INSUFFICIENT_BUFFER instead.
  DWORD code;
  ULONG sizeOut;  // the size reported back; 0 leaves it as passed
  // When false, the caller's record stays untouched and the two fields below are ignored.
  bool writes;
  // Kept as a full BOOL, not a bool, so that a value such as -1 reaches the code under test
  // unchanged.
  BOOL resolved;
  std::u16string text;  // written from byte 12, with embedded NULs as given
};

// An answer that only reports a code and the size the whole answer needs.
LocationAnswer Sized(DWORD code, ULONG sizeOut = 0) { return {code, sizeOut, false, 0, u""}; }
// A successful answer carrying the flag and the location text.
LocationAnswer Located(BOOL resolved, const std::u16string& text) {
  // A sizeOut of 0 leaves the caller's size as it was, as the second query already passes a block
  // of the announced size.
  return {ERROR_SUCCESS, 0, true, resolved, text};
}

// Installs a callback that hands out the answers in order, one per query. The queue sits behind a
// shared_ptr so that copies of the callback consume the same sequence, and so that the lambda can
// pop from it without being mutable.
void ScriptLocationAnswers(std::vector<LocationAnswer> answers) {
  auto queue = std::make_shared<std::deque<LocationAnswer>>(answers.begin(), answers.end());
  fakevd::Scripted().information = [queue](ULONG* size, GET_VIRTUAL_DISK_INFO* info) -> DWORD {
    // A query beyond the script fails with an error no case expects, so an extra call cannot pass
    // unnoticed.
    if (queue->empty()) return ERROR_GEN_FAILURE;
    const LocationAnswer answer = queue->front();
    queue->pop_front();
    if (answer.writes) {
      // The flag and text start after the 8 bytes that hold the version and its padding: flag at
      // 8, text at 12. The 13 units of the terminated location need 12 + 26 = 38 bytes, well
      // within the 200 announced.
      const size_t bytes = 12 + answer.text.size() * sizeof(char16_t);
      if (bytes > *size) return ERROR_INSUFFICIENT_BUFFER;
      auto* record = reinterpret_cast<unsigned char*>(info);
      memcpy(record + 8, &answer.resolved, sizeof(BOOL));
      memcpy(record + 12, answer.text.data(), answer.text.size() * sizeof(char16_t));
    }
    if (answer.sizeOut != 0) *size = answer.sizeOut;
    return answer.code;
  };
}

struct ParentPathCase {
  const char* name;
  std::vector<LocationAnswer> answers;
  // Size threshold given to the fake. It is SIZE_MAX where allocation plays no part, and in the
  // last case equals the 0x10000000 bytes the first answer asks for, so the block for the second
  // query cannot be had.
  size_t failAllocationsFrom;
  int32_t result;
  DWORD lastError;
  // The output string starts as "stale", so this tells an output that was cleared from one that
  // was left alone.
  std::u16string parentAfter;
  std::vector<std::u16string> lines;  // with CALLER standing for the caller's path
  // One entry per expected query: first the 32 bytes of the fixed record, then the size reported
  // by the first answer.
  std::vector<ULONG> sizesAsked;
};

// The caller's path is known only at run time, so the table carries a marker. Only the first
// occurrence is replaced, and a line without the marker comes back unchanged.
std::u16string ReplaceCaller(std::u16string line, const std::u16string& caller) {
  const std::u16string marker = u"CALLER";
  const size_t at = line.find(marker);
  if (at != std::u16string::npos) line.replace(at, marker.size(), caller);
  return line;
}

// The first query learns the size and the second fetches the location. A base disk reported by the
// first query clears the output and writes a line, while the same code from the second leaves the
// output stale and writes nothing. An empty location fails with last error 0xFFFFFFFF whatever the
// flag says.
TEST_F(ChainTest, ParentPathFollowsEveryBranchOfTheTwoStepQuery) {
  const std::u16string location = u"/vm/base.vhd";
  // Twelve characters plus the terminator; the explicit length keeps the NUL in the string.
  const std::u16string terminated(u"/vm/base.vhd\0", 13);
  // An unresolved parent comes as a NUL-separated list closed by an extra NUL: 15 + 1 + 17 + 2 =
  // 35 units. Only the first candidate is expected back.
  const std::u16string candidates(u"../old/base.vhd\0/srv/old/base.vhd\0\0", 35);
  const std::u16string empty(u"\0\0", 2);
  // In the second case the first query already succeeds with size 32, yet a second query of 32
  // bytes is still expected, and the result comes from that one.
  const ParentPathCase cases[] = {
      {"resolved parent, second query",
       {Sized(122, 200), Located(1, terminated)},
       SIZE_MAX,
       1,
       0,
       location,
       {},
       {32, 200}},
      {"answer that fits the fixed record",
       {{0, 32, true, 1, u"/b"}, Located(1, std::u16string(u"/b\0", 3))},
       SIZE_MAX,
       1,
       0,
       u"/b",
       {},
       {32, 32}},
      {"unresolved parent: the first candidate",
       {Sized(122, 100), Located(0, candidates)},
       SIZE_MAX,
       1,
       0,
       u"../old/base.vhd",
       {},
       {32, 100}},
      {"empty location, unresolved",
       {Sized(122, 64), Located(0, empty)},
       SIZE_MAX,
       0,
       0xFFFFFFFF,
       u"",
       {u"[KT-VHD]GetVirtualDiskInformation(CALLER) with Resolved(0) No Parent!"},
       {32, 64}},
      {"empty location, resolved",
       {Sized(122, 64), Located(1, empty)},
       SIZE_MAX,
       0,
       0xFFFFFFFF,
       u"",
       {u"[KT-VHD]GetVirtualDiskInformation(CALLER) with Resolved(1) No Parent!"},
       {32, 64}},
      {"empty location, flag printed signed",
       {Sized(122, 64), Located(-1, empty)},
       SIZE_MAX,
       0,
       0xFFFFFFFF,
       u"",
       {u"[KT-VHD]GetVirtualDiskInformation(CALLER) with Resolved(-1) No Parent!"},
       {32, 64}},
      {"base of the chain",
       {Sized(0xC03A001B)},
       SIZE_MAX,
       0,
       0xC03A001B,
       u"",
       {u"[KT-VHD]CALLER is the Base of the Chain, No Parent!"},
       {32}},
      {"first query refused",
       {Sized(ERROR_ACCESS_DENIED)},
       SIZE_MAX,
       0,
       ERROR_ACCESS_DENIED,
       u"stale",
       {u"[KT-VHD]GetVirtualDiskInformation(CALLER) error(5)"},
       {32}},
      {"second query answers base",
       {Sized(122, 100), Sized(0xC03A001B)},
       SIZE_MAX,
       0,
       0xC03A001B,
       u"stale",
       {},
       {32, 100}},
      {"second query refused",
       {Sized(122, 100), Sized(ERROR_IO_DEVICE)},
       SIZE_MAX,
       0,
       ERROR_IO_DEVICE,
       u"stale",
       {u"[KT-VHD]GetVirtualDiskInformation(CALLER) error(1117)"},
       {32, 100}},
      {"no memory for the answer",
       {Sized(122, 0x10000000)},
       0x10000000,
       0,
       ERROR_NOT_ENOUGH_MEMORY,
       u"stale",
       {},
       {32}},
  };
  // Lines name the caller's path, a link; the service sees its target.
  WriteTextLink(dir_.Join("child.ktl"), u"child.vhd");
  const std::u16string caller = dir_.Wide("child.ktl");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakevd::Reset();
    ScriptLocationAnswers(c.answers);
    fakevd::Scripted().failAllocationsFrom = c.failAllocationsFrom;
    CStringW parent(u"stale");
    // A value no case expects, so the call has to set the last error itself; on success it must
    // become 0.
    SetLastError(12345);
    OutputCapture capture;
    const int32_t result = KTVHD_GetParentPath(caller.c_str(), parent);
    // Read before the capture is finished, as the work done there could change the last error.
    const DWORD lastError = GetLastError();
    capture.Finish();

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(lastError, c.lastError);
    EXPECT_EQ(std::u16string(parent.GetString()), c.parentAfter);
    std::vector<std::u16string> lines;
    for (const auto& line : c.lines) lines.push_back(ReplaceCaller(line, caller));
    ExpectLines(capture, lines);

    EXPECT_EQ(CallsTo("OpenVirtualDisk")[0].path, dir_.Wide("child.vhd"));
    const auto queries = CallsTo("GetVirtualDiskInformation");
    // Comparing the whole list checks the number of queries as well as the size passed to each.
    std::vector<ULONG> sizesAsked;
    for (const auto& query : queries) {
      sizesAsked.push_back(query.sizeIn);
      EXPECT_EQ(query.version, 3u);
      EXPECT_EQ(query.handle, OpenedDisk());
    }
    EXPECT_EQ(sizesAsked, c.sizesAsked);
    // The answer's block holds at least the size the service asked for.
    if (c.sizesAsked.size() == 2) {
      const auto& sizes = fakevd::Allocations();
      EXPECT_TRUE(std::any_of(sizes.begin(), sizes.end(),
                              [&](size_t bytes) { return bytes >= c.sizesAsked[1]; }));
    }
    EXPECT_EQ(TimesClosed(OpenedDisk()), 1u);
  }
}

TEST_F(ChainTest, SetParentPathSendsTheTextUnresolved) {
  WriteTextLink(dir_.Join("base.ktl"), u"base.vhd");
  // The new parent is itself a link file. Its path must reach the service as written, not replaced
  // by the base.vhd it points to, unlike the disk path in the parent query above, which is
  // followed to its target.
  const CStringW parent(dir_.Wide("base.ktl").c_str());
  // Error codes are printed as unsigned decimals, so 0xC03A000E appears as 3225026574 and not as a
  // negative number.
  for (DWORD code : {0u, 0xC03A000Eu}) {
    SCOPED_TRACE(code);
    fakevd::Reset();
    fakevd::Scripted().setInformationCode = code;
    OutputCapture capture;
    EXPECT_EQ(KTVHD_SetParentPath(u"/vm/child.vhd", parent), code == 0 ? 1 : 0);
    capture.Finish();
    ExpectLines(capture,
                code == 0
                    ? std::vector<std::u16string>{}
                    : std::vector<std::u16string>{
                          u"[KT-VHD]SetVirtualDiskInformation(/vm/child.vhd) error(3225026574)"});
    const auto set = CallsTo("SetVirtualDiskInformation");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].version, 1u);
    EXPECT_TRUE(set[0].parentGiven);
    EXPECT_EQ(set[0].parentPath, dir_.Wide("base.ktl"));
    EXPECT_EQ(TimesClosed(OpenedDisk()), 1u);
  }
}

class IdentityTest : public FakeServiceTest {};

// Nearly every byte differs, so a swapped or shifted field would show up in the comparisons and in
// the text form.
const GUID kSample = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
// Preset into the output so that a refused call can be shown to have written nothing.
const GUID kUntouched = {
    0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD}};

// Both queries share one record layout and differ only in the version they ask for, 2 for the
// disk's own identifier and 4 for the parent's.
TEST_F(IdentityTest, IdentifierQueriesCopyTheSixteenBytesAtByteEight) {
  const struct {
    const char* name;
    int32_t (*query)(const KTVHD_WCHAR*, GUID*);
    DWORD version;
  } queries[] = {
      {"GetGUID", KTVHD_GetGUID, 2},
      {"GetParentGUID", KTVHD_GetParentGUID, 4},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.name);
    fakevd::Reset();
    fakevd::Scripted().information = [](ULONG* size, GET_VIRTUAL_DISK_INFO* info) -> DWORD {
      // 8 bytes before the identifier plus its 16 make 24, the least the record must hold.
      if (*size < 24) return ERROR_INSUFFICIENT_BUFFER;
      memcpy(reinterpret_cast<unsigned char*>(info) + 8, &kSample, sizeof(GUID));
      return ERROR_SUCCESS;
    };
    GUID id = kUntouched;
    OutputCapture capture;
    EXPECT_EQ(q.query(u"/vm/d.vhd", &id), 1);
    capture.Finish();
    ExpectLines(capture, {});
    EXPECT_TRUE(SameGuid(id, kSample));
    const auto info = CallsTo("GetVirtualDiskInformation");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].version, q.version);
    EXPECT_EQ(info[0].sizeIn, 32u);
    EXPECT_EQ(TimesClosed(OpenedDisk()), 1u);
  }
}

// The code that means "base of the chain" gets the ordinary error line here, with 0xC03A001B
// printed as 3225026587, rather than the special wording used by the parent path query.
TEST_F(IdentityTest, RefusedIdentifierQueryWritesOneLineAndLeavesTheIdentifier) {
  const struct {
    const char* name;
    int32_t (*query)(const KTVHD_WCHAR*, GUID*);
    DWORD code;
    const char16_t* line;
  } cases[] = {
      // A base disk has no parent identifier; no line of its own for that.
      {"GetParentGUID of a base disk", KTVHD_GetParentGUID, 0xC03A001B,
       u"[KT-VHD]GetVirtualDiskInformation(/vm/d.vhd) error(3225026587)"},
      {"GetGUID refused", KTVHD_GetGUID, ERROR_ACCESS_DENIED,
       u"[KT-VHD]GetVirtualDiskInformation(/vm/d.vhd) error(5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakevd::Reset();
    const DWORD code = c.code;
    fakevd::Scripted().information = [code](ULONG*, GET_VIRTUAL_DISK_INFO* info) -> DWORD {
      memset(reinterpret_cast<unsigned char*>(info) + 8, 0x5A, sizeof(GUID));  // must not be copied
      return code;
    };
    GUID id = kUntouched;
    OutputCapture capture;
    EXPECT_EQ(c.query(u"/vm/d.vhd", &id), 0);
    capture.Finish();
    ExpectLines(capture, {c.line});
    EXPECT_EQ(GetLastError(), c.code);
    EXPECT_TRUE(SameGuid(id, kUntouched));
    EXPECT_EQ(TimesClosed(OpenedDisk()), 1u);
  }
}

TEST_F(IdentityTest, RefusedIdentifierQueryWritesItsLineBeforeClosingTheDisk) {
  for (auto query : {KTVHD_GetParentGUID, KTVHD_GetGUID}) {
    fakevd::Reset();
    fakevd::Scripted().information = [](ULONG*, GET_VIRTUAL_DISK_INFO*) -> DWORD {
      return ERROR_ACCESS_DENIED;
    };
    OutputCapture capture;  // standard output; the observer below takes the debugger's
    std::vector<size_t> open_disks_at_each_line;
    // The observer runs as each line is written, so counting the open handles there records
    // whether the disk was still open at that moment.
    base::SetDebugOutputObserver([&open_disks_at_each_line](const std::u16string&) {
      open_disks_at_each_line.push_back(fakevd::OpenDiskHandles());
    });
    GUID id = kUntouched;
    EXPECT_EQ(query(u"/vm/d.vhd", &id), 0);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The observer refers to a local vector, so it must be removed before that vector goes out of
    // scope at the end of the iteration.
    base::SetDebugOutputObserver(nullptr);
    EXPECT_EQ(capture.Finish(), "[KT-VHD]GetVirtualDiskInformation(/vm/d.vhd) error(5)\n");
    // The braces make a list with the single element 1: exactly one line was written, with exactly
    // one disk open.
    EXPECT_EQ(open_disks_at_each_line, std::vector<size_t>{1})
        << "the disk is closed after the line";
    EXPECT_EQ(TimesClosed(OpenedDisk()), 1u);
  }
}

TEST_F(IdentityTest, SetGuidSendsTheCallersBytes) {
  // ERROR_WRITE_PROTECT is 19, the number expected in the line. The service receives the same
  // identifier in both runs, and only the result and output differ.
  for (DWORD code : {0u, ERROR_WRITE_PROTECT}) {
    SCOPED_TRACE(code);
    fakevd::Reset();
    fakevd::Scripted().setInformationCode = code;
    OutputCapture capture;
    EXPECT_EQ(KTVHD_SetGUID(u"/vm/d.vhd", &kSample), code == 0 ? 1 : 0);
    capture.Finish();
    ExpectLines(capture, code == 0
                             ? std::vector<std::u16string>{}
                             : std::vector<std::u16string>{
                                   u"[KT-VHD]SetVirtualDiskInformation(/vm/d.vhd) error(19)"});
    const auto set = CallsTo("SetVirtualDiskInformation");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].version, 2u);
    EXPECT_TRUE(SameGuid(set[0].identifier, kSample));
    EXPECT_EQ(TimesClosed(OpenedDisk()), 1u);
  }
}

// Checks formatting and parsing against each other. The first three fields print as numbers and
// the last eight bytes in memory order, with a dash after the second of them, which gives
// 8-4-4-4-12 digits and four dashes, 36 characters.
TEST_F(IdentityTest, IdentifierTextIsTheUpperCase36CharacterForm) {
  const struct {
    GUID id;
    const char16_t* text;
  } cases[] = {
      {kSample, u"12345678-9ABC-DEF0-0123-456789ABCDEF"},
      {GUID{}, u"00000000-0000-0000-0000-000000000000"},
      {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       u"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"},
      // The first three fields are numbers: leading zeros kept, no byte swap.
      {{0x0000000A, 0x000B, 0x000C, {0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E}},
       u"0000000A-000B-000C-000D-00000000000E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.text));
    CStringW text(u"stale");
    EXPECT_EQ(KTVHD_GUID2CString(&c.id, text), 1);
    EXPECT_EQ(std::u16string(text.GetString()), c.text);
    EXPECT_EQ(text.GetLength(), 36);

    GUID back = kUntouched;
    EXPECT_EQ(KTVHD_CString2GUID(text, &back), 1);
    EXPECT_TRUE(SameGuid(back, c.id));
    // Formatting yields upper case only, but parsing must accept the lower-case form as well. The
    // identifier is reset first so that the earlier success cannot hide a failure.
    text.MakeLower();
    back = kUntouched;
    EXPECT_EQ(KTVHD_CString2GUID(text, &back), 1);
    EXPECT_TRUE(SameGuid(back, c.id));
  }
}

TEST_F(IdentityTest, TextOfEitherLetterCaseInAnyMixParses) {
  for (const char16_t* text :
       {u"12345678-9abc-DEF0-0123-456789ABCDEF", u"12345678-9aBc-dEf0-0123-456789abcdeF"}) {
    SCOPED_TRACE(Utf8(text));
    GUID id = kUntouched;
    EXPECT_EQ(KTVHD_CString2GUID(CStringW(text), &id), 1);
    EXPECT_TRUE(SameGuid(id, kSample));
  }
}

// On failure the conversion returns the service's own status rather than 0, so success has to be
// tested as equality with 1, not as a nonzero result.
TEST_F(IdentityTest, FailedConversionReturnsItsStatusAndLeavesTheText) {
  fakevd::Scripted().uuidToStringStatus = RPC_S_OUT_OF_MEMORY;
  CStringW text(u"stale");
  EXPECT_EQ(KTVHD_GUID2CString(&kSample, text), RPC_S_OUT_OF_MEMORY);
  EXPECT_EQ(std::u16string(text.GetString()), u"stale");
}

// Length alone is not enough: "1234567-89ABC-..." has 36 characters but a dash in the wrong place,
// and the underscore form has the wrong separators. The leading '+' matters because common number
// parsers accept a sign. Refusal is silent and leaves the identifier as it was.
TEST_F(IdentityTest, TextOtherThanThe36CharacterFormIsRefused) {
  const char16_t* refused[] = {
      u"",
      u"{12345678-9ABC-DEF0-0123-456789ABCDEF}",
      u"12345678-9ABC-DEF0-0123-456789ABCDE",
      u"12345678-9ABC-DEF0-0123-456789ABCDEF0",
      u"12345678-9ABC-DEF0-0123-456789ABCDEG",
      u"123456789ABCDEF00123456789ABCDEF",
      u"12345678-9ABC-DEF0-0123-456789ABCDEF ",
      u" 12345678-9ABC-DEF0-0123-456789ABCDEF",
      u"1234567-89ABC-DEF0-0123-456789ABCDEF",
      u"12345678_9ABC_DEF0_0123_456789ABCDEF",
      u"+2345678-9ABC-DEF0-0123-456789ABCDEF",
  };
  for (const char16_t* text : refused) {
    SCOPED_TRACE(Utf8(text));
    GUID id = kUntouched;
    OutputCapture capture;
    EXPECT_EQ(KTVHD_CString2GUID(CStringW(text), &id), 0);
    capture.Finish();
    ExpectLines(capture, {});
    EXPECT_TRUE(SameGuid(id, kUntouched));
  }
}

}  // namespace
}  // namespace disks_test
