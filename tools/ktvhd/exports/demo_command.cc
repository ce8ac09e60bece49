// "ktvhd demo": the main job. A short tour through the library's exports in
// a fresh folder, each step saying what it did, or why it failed or was
// skipped.
#include <cstdint>
#include <string>
#include <vector>

#include "disk_info.h"
#include "exports/commands.h"
#include "host/host_system.h"
#include "library/library_calls.h"

namespace ktvhd_tool {
namespace {

constexpr uint32_t kBaseSizeMb = 64;
constexpr uint64_t kMiB = 1024 * 1024;
// What the demo writes through the device: data at offset 0, zeros at 4 MiB.
constexpr uint64_t kDataOffset = 0;
constexpr size_t kDataBytes = kMiB;
constexpr uint64_t kZerosOffset = 4 * kMiB;
constexpr size_t kZeroBytes = 2 * kMiB;
const char kPattern[] = "KTVHD demo data. ";

std::vector<unsigned char> DemoData() {
  std::vector<unsigned char> data(kDataBytes);
  const size_t pattern_bytes = sizeof kPattern - 1;
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<unsigned char>(kPattern[i % pattern_bytes]);
  return data;
}

enum class StepStatus { kOk, kFailed, kSkipped };

// Prints each step as it happens (the library's own lines then appear under
// the step that caused them), or with --json collects them for one line.
class DemoReport {
 public:
  explicit DemoReport(const CommandContext& context) : context_(context) {}

  void Begin(const std::string& title) {
    steps_.push_back(Step{title, StepStatus::kOk, {}, std::nullopt, {}});
    if (!json()) {
      context_.console.Out(context_.console.Paint(Stream::kOutput, Tone::kHeading,
                                                  std::to_string(steps_.size()) + ". " + title));
    }
  }

  void Detail(const std::string& line) {
    current().details.push_back(line);
    if (!json()) context_.console.Out("   " + line);
  }

  void Fail(const Failure& failure) { Fail(FailureText(failure), failure); }
  void Fail(const std::string& text) { Fail(text, std::nullopt); }

  void Skip(const std::string& reason) {
    current().status = StepStatus::kSkipped;
    current().reason = reason;
    if (!json()) {
      context_.console.Out(
          "   " + context_.console.Paint(Stream::kOutput, Tone::kSkipped, "skipped: ") + reason);
    }
  }

  void SkipStep(const std::string& title, const std::string& reason) {
    Begin(title);
    Skip(reason);
  }

  bool CurrentFailed() const { return steps_.back().status == StepStatus::kFailed; }

  int Finish(const std::string& folder, const std::string& next_disk) const {
    size_t ok = 0;
    size_t skipped = 0;
    std::vector<const Step*> failed;
    for (const Step& step : steps_) {
      if (step.status == StepStatus::kOk) ++ok;
      if (step.status == StepStatus::kSkipped) ++skipped;
      if (step.status == StepStatus::kFailed) failed.push_back(&step);
    }
    for (const Step* step : failed) {
      context_.console.Err("ktvhd demo: step \"" + step->title + "\" failed: " +
                           context_.console.Paint(Stream::kError, Tone::kBad, step->reason));
    }
    if (json()) {
      JsonArray steps;
      for (const Step& step : steps_) steps.Raw(StepJson(step));
      JsonObject json;
      json.Text("folder", folder).Raw("steps", steps.Json());
      context_.console.Out(ResultJson(failed.empty(), json));
    } else {
      context_.console.Out("");
      context_.console.Out("Done: " + std::to_string(ok) + " steps ok, " +
                           std::to_string(failed.size()) + " failed, " + std::to_string(skipped) +
                           " skipped. The files are in " + folder + ".");
      const std::string tool = ExecutablePath();
      if (!tool.empty()) context_.console.Out("The tool is " + tool + ".");
      context_.console.Out("Try next: \"ktvhd info " + ShellWord(next_disk) +
                           "\", \"ktvhd list\", or \"ktvhd help\" for "
                           "every command.");
    }
    return failed.empty() ? kExitSuccess : kExitFailed;
  }

 private:
  struct Step {
    std::string title;
    StepStatus status;
    std::vector<std::string> details;
    std::optional<Failure> failure;
    std::string reason;  // a failed step's error, a skipped step's cause
  };

  bool json() const { return context_.args.json; }
  Step& current() { return steps_.back(); }

  // A step reports its first failure; later ones are only shown.
  void Fail(const std::string& text, const std::optional<Failure>& failure) {
    if (current().status != StepStatus::kFailed) {
      current().status = StepStatus::kFailed;
      current().failure = failure;
      current().reason = text;
    }
    if (!json()) {
      context_.console.Out("   " + context_.console.Paint(Stream::kOutput, Tone::kBad, "failed: ") +
                           text);
    }
  }

  static std::string StepJson(const Step& step) {
    JsonArray details;
    for (const std::string& line : step.details) details.Raw(JsonQuote(line));
    JsonObject json;
    json.Text("step", step.title);
    json.Text("status", step.status == StepStatus::kOk       ? "ok"
                        : step.status == StepStatus::kFailed ? "failed"
                                                             : "skipped");
    json.Raw("detail", details.Json());
    if (step.status == StepStatus::kSkipped) json.Text("reason", step.reason);
    if (step.failure) {
      json.Raw("error", FailureJson(*step.failure).Json());
    } else if (step.status == StepStatus::kFailed) {
      json.Text("reason", step.reason);
    }
    return json.Json();
  }

  const CommandContext& context_;
  std::vector<Step> steps_;
};

std::string SizeText(const std::string& file) {
  uint64_t size = 0;
  return FileSize(file, &size) ? std::to_string(size) + " bytes" : "an unknown number of bytes";
}

// "went from A to B bytes", or "stayed at A bytes".
std::string SizeChange(const std::string& before, const std::string& file) {
  const std::string after = SizeText(file);
  return after == before ? "stayed at " + after : "went from " + before + " to " + after;
}

void ShowIdentifier(DemoReport& report, const std::string& disk) {
  GUID id{};
  std::string text;
  if (!ReadIdentifier(disk, &id) && IdentifierToText(id, &text))
    report.Detail("identifier: " + text);
}

void ShowInfo(DemoReport& report, const std::string& disk) {
  DiskInfo info;
  DiskInfoQuery query;
  query.ask_library = true;  // the demo shows the library at work
  if (MaybeFailure failure = QueryDiskInfo(disk, &info, query)) {
    report.Fail(*failure);
    return;
  }
  for (const std::string& line : DiskInfoLines(info)) report.Detail(line);
  if (!info.problems.empty()) report.Fail(info.problems.front());
}

// Through the block device: real data in one block and zeros in another,
// so that merging moves data and compaction has something to give back.
// True when the data was written.
bool AttachWriteDetach(DemoReport& report, const std::string& child) {
  std::string why_not;
  if (!AttachmentPossible(&why_not)) {
    report.Skip(why_not);
    return false;
  }
  const std::string before = SizeText(child);
  if (MaybeFailure failure = AttachDisk(child, false, true)) {
    report.Fail(*failure);
    return false;
  }
  bool wrote = false;
  std::string device;
  if (MaybeFailure failure = ReadDevicePath(child, &device)) {
    report.Fail(*failure);
  } else {
    report.Detail("attached child.vhd as " + device);
    const std::vector<unsigned char> data = DemoData();
    const std::vector<unsigned char> zeros(kZeroBytes, 0);
    std::string error;
    if (!WriteAt(device, kDataOffset, data.data(), data.size(), &error) ||
        !WriteAt(device, kZerosOffset, zeros.data(), zeros.size(), &error)) {
      report.Fail(error);
    } else {
      report.Detail("wrote 1 MiB of data at offset 0 and 2 MiB of zeros at offset 4 MiB to " +
                    device);
      wrote = true;
    }
    bool backed = false;
    if (MaybeFailure failure = ProbeDevice(device, true, &backed)) {
      report.Fail(*failure);
    } else {
      report.Detail(std::string("is ") + device + " backed by a virtual disk? " +
                    (backed ? "yes" : "no"));
    }
  }
  if (MaybeFailure failure = DetachDisk(child)) {
    report.Fail(*failure);
    return false;
  }
  report.Detail("detached it; child.vhd " + SizeChange(before, child));
  return wrote;
}

// The merged and compacted base, attached read-only: the data written
// through the child's device must be there, and the zeros.
void ReadBack(DemoReport& report, const std::string& base) {
  if (MaybeFailure failure = AttachDisk(base, true, true)) {
    report.Fail(*failure);
    return;
  }
  std::string device;
  if (MaybeFailure failure = ReadDevicePath(base, &device)) {
    report.Fail(*failure);
  } else {
    std::vector<unsigned char> data(kDataBytes);
    std::vector<unsigned char> zeros(kZeroBytes, 0xFF);
    size_t got_data = 0;
    size_t got_zeros = 0;
    if (!ReadAt(device, kDataOffset, data.data(), data.size(), &got_data) ||
        !ReadAt(device, kZerosOffset, zeros.data(), zeros.size(), &got_zeros) ||
        got_data != data.size() || got_zeros != zeros.size()) {
      report.Fail("cannot read " + device);
    } else if (data != DemoData() || zeros != std::vector<unsigned char>(kZeroBytes, 0)) {
      report.Fail("base.vhd does not read as child.vhd did: the merge lost data");
    } else {
      report.Detail("attached base.vhd read-only as " + device +
                    " and read it: the 1 MiB of data written "
                    "to the child is at offset 0 and the zeros at 4 MiB; nothing was lost");
    }
  }
  if (MaybeFailure failure = DetachDisk(base)) report.Fail(*failure);
}

struct DemoFiles {
  std::string folder;
  std::string base;   // base.vhd
  std::string link;   // base.ktl, naming it
  std::string child;  // child.vhd, over it
};

// The demo's folder, given or new; false once the error is said.
bool PrepareFolder(const CommandContext& context, DemoFiles* files) {
  std::string error;
  bool made = false;
  if (context.args.positionals.empty()) {
    made = MakeTemporaryFolder("ktvhd-demo-", &files->folder, &error);
  } else {
    files->folder = PathArgument(context.args.positionals[0]);
    made = EnsureFolder(files->folder, &error);
  }
  if (!made) {
    context.console.Err("ktvhd demo: " + context.console.Paint(Stream::kError, Tone::kBad, error));
    return false;
  }
  files->base = JoinPath(files->folder, "base.vhd");
  files->link = JoinPath(files->folder, "base.ktl");
  files->child = JoinPath(files->folder, "child.vhd");
  if (!context.args.json) {
    context.console.Out("ktvhd demo: a tour of the KTVHD library in " + files->folder);
    context.console.Out("");
  }
  return true;
}

// Runs stage under title, or skips it saying what is missing (when missing
// is not null). Whether it ran and succeeded.
template <typename Stage>
bool RunStage(DemoReport& report, const std::string& title, const char* missing, Stage stage) {
  if (missing != nullptr) {
    report.SkipStep(title, missing);
    return false;
  }
  report.Begin(title);
  stage();
  return !report.CurrentFailed();
}

void CreateBase(DemoReport& report, const std::string& base) {
  if (MaybeFailure failure = CreateBaseDisk(base, kBaseSizeMb)) return report.Fail(*failure);
  // What the file records, not what was asked for.
  ChainFacts facts;
  if (MaybeFailure failure = ReadChainFacts(base, &facts)) {
    failure->action = "read back the disk just created at";
    return report.Fail(*failure);
  }
  const LevelFacts& made = facts.levels.front();
  report.Detail("base.vhd: a " + made.type + " disk of " + std::to_string(made.virtual_size >> 20) +
                " MiB, " + SizeText(base) + " on disk");
  ShowIdentifier(report, base);
}

// Whether the link was written and resolves.
bool WriteAndResolveLink(DemoReport& report, const std::string& link) {
  std::string text;
  std::string resolved;
  if (MaybeFailure failure = WriteLink(link, "base.vhd", false)) {
    report.Fail(*failure);
  } else if (MaybeFailure failure = ReadLinkText(link, &text)) {
    report.Fail(*failure);
  } else if (MaybeFailure failure = ResolveLink(link, &resolved)) {
    report.Fail(*failure);
  } else {
    report.Detail("base.ktl holds the relative text \"" + text + "\", " + SizeText(link) +
                  " of UTF-16");
    report.Detail("it resolves to " + resolved);
    return true;
  }
  return false;
}

void CreateChild(DemoReport& report, const DemoFiles& files, const std::string& parent) {
  if (MaybeFailure failure = CreateDifferencingDisk(files.child, parent)) {
    return report.Fail(*failure);
  }
  report.Detail(parent == files.link
                    ? "child.vhd: a differencing disk; its parent was named as base.ktl, "
                      "which the library resolved to base.vhd"
                    : "child.vhd: a differencing disk of base.vhd (the link could not be "
                      "written, so it names the disk directly)");
  report.Detail("child.vhd holds " + SizeText(files.child));
  ShowIdentifier(report, files.child);
}

void MergeChild(DemoReport& report, const DemoFiles& files) {
  const std::string before = SizeText(files.base);
  if (MaybeFailure failure = MergeDisk(files.child, 1)) return report.Fail(*failure);
  report.Detail("base.vhd " + SizeChange(before, files.base));
  report.Detail("child.vhd is left in place but no longer describes a consistent disk");
}

void CompactBase(DemoReport& report, const std::string& base) {
  const std::string before = SizeText(base);
  if (MaybeFailure failure = CompactDisk(base)) return report.Fail(*failure);
  report.Detail("base.vhd " + SizeChange(before, base));
  std::string why_not;
  if (!AttachmentPossible(&why_not)) {
    report.Detail(
        "(the library attaches the disk read-only while it compacts, where it can; it could "
        "not here (its line \"[KT-VHD]AttachVirtualDisk...\" says so with --verbose), and "
        "the compaction went on without)");
  }
}

int RunDemo(const CommandContext& context) {
  DemoFiles files;
  if (!PrepareFolder(context, &files)) return kExitFailed;
  DemoReport report(context);
  const char* const no_base = "there is no base disk";
  const char* const no_child = "there is no child disk";
  const bool have_base = RunStage(report, "Create a base disk (KTVHD_Create)", nullptr,
                                  [&] { CreateBase(report, files.base); });
  std::string parent = files.base;  // the link instead, once it resolves
  RunStage(report, "Write a text link to it (MakeLink, ReadLink, KTVHD_ReparseLink)",
           have_base ? nullptr : no_base, [&] {
             if (WriteAndResolveLink(report, files.link)) parent = files.link;
           });
  const bool have_child =
      RunStage(report, "Create a differencing child through the link (KTVHD_Create)",
               have_base ? nullptr : no_base, [&] { CreateChild(report, files, parent); });
  RunStage(report, "Show the base disk (KTVHD_GetGUID, KTVHD_GetParentPath, KTVHD_Online)",
           have_base ? nullptr : no_base, [&] { ShowInfo(report, files.base); });
  RunStage(report,
           "Show the child (KTVHD_GetGUID, KTVHD_GetParentPath, KTVHD_GetParentGUID, "
           "KTVHD_Online)",
           have_child ? nullptr : no_child, [&] { ShowInfo(report, files.child); });
  bool wrote = false;
  RunStage(report,
           "Attach the child, write to it, detach it (KTVHD_Attach, KTVHD_GetPhysicalPath, "
           "KTVHD_IsVHDDevice, KTVHD_Detach)",
           have_child ? nullptr : no_child,
           [&] { wrote = AttachWriteDetach(report, files.child); });
  RunStage(report, "Merge the child into the base (KTVHD_Merge)", have_child ? nullptr : no_child,
           [&] { MergeChild(report, files); });
  RunStage(report, "Compact the base (KTVHD_Compact)", have_base ? nullptr : no_base,
           [&] { CompactBase(report, files.base); });
  RunStage(report, "Read the base back after the merge (KTVHD_Attach read-only, KTVHD_Detach)",
           wrote ? nullptr : "no data was written through a device to read back",
           [&] { ReadBack(report, files.base); });
  return report.Finish(files.folder, files.base);
}

}  // namespace

CommandDefinition DemoCommand() {
  return CommandDefinition{
      "demo",
      RunDemo,
      {"[FOLDER]"},
      "the main job: a tour of the library, step by step, in a fresh folder",
      {"In a new temporary folder (or in FOLDER, created when missing) the demo creates a "
       "base disk, a text link to it, and a differencing child through the link; shows the "
       "info of both; attaches the child, writes to it and detaches it where attaching is "
       "possible (root, /dev/fuse and /dev/loop-control; otherwise it says why it skips "
       "that step); merges the child into the base and compacts the base; and reads the "
       "base back through a read-only attachment, to show that the data written to the child "
       "survived. Each step prints what it did; the end says where the tool is and what to "
       "try next.",
       "The demo needs no root. Its files stay in the folder for you to look at; its exit "
       "status is 1 when any step failed."},
      {{"FOLDER", true, "where to put the demo's files (default: a new temporary folder)",
        Completes::kFolder}},
      {},
      {"ktvhd demo", "ktvhd demo /tmp/ktvhd-tour"},
      {"folder: the demo's folder",
       "steps: one object per step: step, status (\"ok\", \"failed\" or \"skipped\"), "
       "detail, and error for a failed step"},
  };
}

}  // namespace ktvhd_tool
