// map: the chain's extent map, as text or in the JSON shape of
// `qemu-img map --output=json`.
#include <cstdio>
#include <memory>
#include <vector>

#include "toolkit/engine_disk.h"
#include "toolkit/foreign_image.h"
#include "toolkit/toolkit_commands.h"
#include "vhd/chain.h"
#include "vhd_env/default_env.h"

namespace ktvhd_tool {
namespace {

std::string Padded(const std::string& text, size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// The table of extents, level by level, as text lines and as JSON.
int ReportMap(const CommandContext& context, const std::string& disk, const vhd::Chain* chain,
              const std::vector<vhd::DataExtent>& extents) {
  // Runs no level stores read as zeros from the bottom of the chain, as
  // qemu reports an unallocated range of its last backing file.
  const size_t bottom = chain->level_count() - 1;
  uint64_t allocated = 0;
  JsonArray json_extents;
  std::vector<std::string> lines;
  lines.push_back(Padded("Offset", 16) + Padded("Length", 16) + Padded("Level", 8) +
                  Padded("Mapped to", 16) + "File");
  for (const vhd::DataExtent& e : extents) {
    const bool data = e.level != vhd::kZeroExtent;
    JsonObject item;
    item.Number("start", e.offset).Number("length", e.length);
    item.Number("depth", data ? e.level : bottom);
    item.Bool("present", true).Bool("zero", !data).Bool("data", data);
    if (data) {
      allocated += e.length;
      item.Number("offset", e.file_offset).Text("file", chain->level(e.level).path());
      lines.push_back(Padded(Hex(e.offset), 16) + Padded(Hex(e.length), 16) +
                      Padded(std::to_string(e.level), 8) + Padded(Hex(e.file_offset), 16) +
                      chain->level(e.level).path());
    } else {
      lines.push_back(Padded(Hex(e.offset), 16) + Padded(Hex(e.length), 16) + Padded("-", 8) +
                      Padded("zero", 16) + "-");
    }
    json_extents.Raw(item.Json());
  }
  lines.push_back(std::to_string(allocated) + " of " + std::to_string(chain->virtual_size()) +
                  " bytes stored (" + HumanBytes(allocated) + " of " +
                  HumanBytes(chain->virtual_size()) + ") in " +
                  std::to_string(chain->level_count()) +
                  (chain->level_count() == 1 ? " level" : " levels"));
  JsonObject json;
  json.Text("disk", disk).Number("virtual_size", chain->virtual_size());
  JsonArray levels;
  for (size_t i = 0; i < chain->level_count(); ++i) levels.Raw(JsonQuote(chain->level(i).path()));
  json.Raw("levels", levels.Json())
      .Number("allocated_bytes", allocated)
      .Raw("extents", json_extents.Json());
  return ReportSuccess(context, lines, json);
}

int RunMap(const CommandContext& context) {
  std::string disk;
  if (MaybeFailure failure = DiskFileOf(context.args.positionals[0], &disk)) {
    return ReportFailure(context, *failure);
  }
  // A file of another format never opens as a VHD, so it is looked for only
  // once the engine cannot open the file, which spares a healthy disk's file
  // an open; with -U, whose probe opens it anyway, before the probe's
  // warning, as ever.
  const bool force_share = context.args.Has("--force-share");
  const auto foreign = [&disk] {
    return ForeignImageRefusal("map", disk, ForeignImageUse::kDisk);
  };
  if (force_share) {
    if (MaybeFailure refusal = foreign()) return ReportFailure(context, *refusal);
  }
  vhd::ChainOpenOptions options;
  if (ReadBesideAWriter(context, disk)) options.lock_policy = vhd::LockPolicy::kNone;
  std::unique_ptr<vhd::Chain> chain;
  if (vhd::Status s = vhd::Chain::Open(vhd_env::DefaultEnv(), disk, options, &chain);
      s != vhd::kOk) {
    if (!force_share) {
      if (MaybeFailure refusal = foreign()) return ReportFailure(context, *refusal);
    }
    Failure failure = EngineFailure("open", disk, vhd::StatusCode(s));
    if (s == vhd::kSharingViolation) {
      failure.hint = "served or attached for writing: -U (--force-share) reads it anyway";
    }
    return ReportFailure(context, failure);
  }
  std::vector<vhd::DataExtent> extents;
  if (vhd::Status s = chain->MapExtents(0, chain->virtual_size(), &extents); s != vhd::kOk) {
    return ReportFailure(context, EngineFailure("map the extents of", disk, vhd::StatusCode(s)));
  }
  return ReportMap(context, disk, chain.get(), extents);
}

}  // namespace

CommandDefinition MapCommand() {
  return CommandDefinition{
      "map",
      RunMap,
      {"DISK"},
      "list where each range of a disk's chain is stored",
      {"Lists the disk's extents in order, from offset 0 to its end: for each run its "
       "offset and length on the virtual disk, the chain level whose file holds it (0 is "
       "DISK itself, 1 its parent, ...) and where it lies in that file, or \"zero\" for a run "
       "no level stores, which reads as zeros. Neighbouring sectors form one run when the "
       "same level holds them contiguously.",
       "The JSON members of each extent are those of `qemu-img map --output=json` (start, "
       "length, depth, present, zero, data, offset), plus the file that holds the run; "
       "unlike qemu-img, a differencing disk is read through its parents."},
      {{"DISK", false, "the disk, or a \".ktl\" link to it", Completes::kDisk}},
      {kForceShareOption},
      {"ktvhd map /srv/vm/child.vhd", "ktvhd map /srv/vm/child.vhd --json",
       "ktvhd map -U /srv/vm/served.vhd"},
      {"disk: the disk's file", "virtual_size: its size in bytes",
       "levels: the chain's files, DISK first", "allocated_bytes: the bytes some level stores",
       "extents: one object per run: start, length, depth (the level; for zeros the "
       "bottom level), present (true), zero, data, offset (in the level's file, data only), "
       "file (data only)"},
  };
}

}  // namespace ktvhd_tool
