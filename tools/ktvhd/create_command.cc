// create: dynamic and differencing disks through the library's export as
// before; fixed disks, sizes that are no whole number of mebibytes and
// other block sizes through the engine, which the export cannot ask for.
#include <memory>
#include <string>

#include "commands.h"
#include "engine_disk.h"
#include "engine_identifier.h"
#include "size_argument.h"
#include "toolkit_commands.h"
#include "vhd/chain.h"
#include "vhd/default_env.h"

namespace ktvhd_tool {
namespace {

int UsageError(const CommandContext& context, const std::string& message) {
  return ReportUsageError(context.console, &context.definition, message);
}

}  // namespace

int RunCreateDisk(const CommandContext& context) {
  bool fixed = context.args.Has("--fixed");
  const std::string* size_text = context.args.Value("--size");
  const std::string* block_text = context.args.Value("--block-size");
  if (context.args.Value("--parent") != nullptr) {
    if (fixed || block_text != nullptr) {
      return UsageError(context,
                        "a differencing disk takes its parent's type and block size: "
                        "give --parent without --fixed and --block-size");
    }
    return RunCreate(context);
  }
  if (size_text == nullptr) return RunCreate(context);  // it says what is missing
  // Without a suffix, --fixed or --block-size: mebibytes, through the
  // library's export, with its checks and messages, as always.
  if (!fixed && block_text == nullptr && !HasSizeSuffix(*size_text)) return RunCreate(context);
  uint64_t size = 0;
  if (!ParseByteSize(*size_text, &size) || size % 512 != 0 || size < kMinNewDiskBytes ||
      size > kMaxNewDiskBytes) {
    return UsageError(
        context, "--size takes " + std::string(kDiskSizeRule) + ", not \"" + *size_text + "\"");
  }
  uint64_t block_size = 0;
  if (block_text != nullptr) {
    if (fixed)
      return UsageError(context, "a fixed disk has no blocks: give --block-size without --fixed");
    if (!ParseByteSize(*block_text, &block_size) || block_size < kMinNewBlockBytes ||
        block_size > kMaxNewBlockBytes || (block_size & (block_size - 1)) != 0) {
      return UsageError(context,
                        "--block-size takes a power of two from 512B to 256M (2M is the default, "
                        "512K the other size the platform's own tools make), not \"" +
                            *block_text + "\"");
    }
  }
  const std::string disk = PathArgument(context.args.positionals[0]);
  if (MaybeFailure failure = PathFailure("create the disk", disk)) {
    return ReportFailure(context, *failure);
  }
  vhd::ChainCreateOptions options;
  options.type = fixed ? vhd::DiskType::kFixed : vhd::DiskType::kDynamic;
  options.virtual_size = size;
  options.block_size = static_cast<uint32_t>(block_size);
  std::unique_ptr<vhd::Chain> chain;
  if (vhd::Status s = vhd::Chain::Create(vhd::DefaultEnv(), disk, options, &chain); s != vhd::kOk) {
    return ReportFailure(context, EngineFailure("create", disk, vhd::StatusCode(s)));
  }
  // What the summary shows is what the new disk records, not what was
  // asked for: a creation that made something else shows it.
  const vhd::Image& image = chain->level(0);
  const std::string identifier = IdentifierText(image.unique_id());
  const uint32_t blocks = image.block_size();
  const uint64_t made = image.virtual_size();
  fixed = image.type() == vhd::DiskType::kFixed;
  if (vhd::Status s = chain->Close(); s != vhd::kOk)
    return ReportFailure(context, EngineFailure("create", disk, vhd::StatusCode(s)));
  JsonObject json;
  json.Text("disk", disk).Text("kind", "base").Text("type", fixed ? "fixed" : "dynamic");
  json.Number("size_bytes", made);
  if (made % (1u << 20) == 0) json.Number("size_mb", made >> 20);
  if (fixed) {
    json.Null("block_size");
  } else {
    json.Number("block_size", blocks);
  }
  json.TextOrNull("identifier", identifier.empty() ? nullptr : &identifier);
  std::string summary = "created " + disk + ": a " + (fixed ? "fixed" : "dynamic") + " disk of " +
                        HumanBytes(made) +
                        (made % (1u << 20) == 0 ? "" : " (" + std::to_string(made) + " bytes)");
  if (!fixed) summary += " in blocks of " + HumanBytes(blocks);
  return ReportSuccess(
      context, {summary, "identifier: " + (identifier.empty() ? "unknown" : identifier)}, json);
}

}  // namespace ktvhd_tool
