// convert: a raw image or a VHD chain into a new dynamic VHD, fixed VHD or
// raw image, through the engine.
#include <optional>
#include <string>

#include "cli/size_argument.h"
#include "engine_progress.h"
#include "toolkit/engine_disk.h"
#include "toolkit/foreign_image.h"
#include "toolkit/toolkit_commands.h"
#include "vhd/convert.h"
#include "vhd_env/default_env.h"

namespace ktvhd_tool {

namespace {

// --format, --source-format, --type and --block-size into options; the
// usage error of the first that is wrong, if any.
std::optional<std::string> ParseConvertOptions(const ParsedArguments& args,
                                               vhd::ConvertOptions* options) {
  // A null pointer means the option was not given. The tests below rely on this to tell an absent
  // option from one with a wrong value.
  const std::string* format = args.Value("--format");
  const std::string* type = args.Value("--type");
  const std::string* block = args.Value("--block-size");
  // qemu-img names the VHD format "vpc": its users' word is taken too.
  if (format != nullptr && *format != "vhd" && *format != "vpc" && *format != "raw") {
    return "--format takes vhd or raw, not \"" + *format + "\"";
  }
  // When the option is absent, source_format keeps its default, and ConvertPaths looks at the
  // signature only if that is kDetect.
  if (const std::string* given = args.Value("--source-format")) {
    if (*given == "raw") {
      options->source_format = vhd::SourceFormat::kRaw;
    } else if (*given == "vhd" || *given == "vpc") {
      options->source_format = vhd::SourceFormat::kVhd;
    } else {
      return "--source-format takes vhd or raw, not \"" + *given +
             "\" (other formats: convert with qemu-img convert -O vpc)";
    }
  }
  // This comes before the values of --type and --block-size are read, so "--format raw --type foo"
  // is told that raw has no --type, not that "foo" is wrong.
  if (format != nullptr && *format == "raw") {
    if (type != nullptr || block != nullptr)
      return std::string("a raw result has no --type and no --block-size");
    options->target_format = vhd::ImageFormat::kRaw;
  }
  // "dynamic" is accepted but sets nothing: it leaves target_type at its default. Only "fixed"
  // changes the options.
  if (type != nullptr) {
    if (*type == "fixed") {
      options->target_type = vhd::DiskType::kFixed;
    } else if (*type != "dynamic") {
      return "--type takes dynamic or fixed, not \"" + *type + "\"";
    }
  }
  if (block != nullptr) {
    uint64_t bytes = 0;
    // This reads the target_type set just above, so --type has to be handled before --block-size.
    if (options->target_type == vhd::DiskType::kFixed)
      return std::string("a fixed disk has no blocks: give --block-size without --type fixed");
    // A bare number is refused, since the unit is required. The last test keeps powers of two: 2
    // MiB is 2097152, and 2097152 & 2097151 is 0, while 3 MiB gives 3145728 & 3145727 = 2097152
    // and is refused. Zero would pass that test, but the lower bound stops it.
    if (!ParseByteSize(*block, &bytes) || !HasSizeSuffix(*block) || bytes < kMinNewBlockBytes ||
        bytes > kMaxNewBlockBytes || (bytes & (bytes - 1)) != 0) {
      return "--block-size takes a power of two from 512B to 256M with its unit (2M is the "
             "default, 512K the other size the platform's own tools make), not \"" +
             *block + "\"";
    }
    // The upper bound of 256M tested above fits in 32 bits, so the cast loses nothing.
    options->block_size = static_cast<uint32_t>(bytes);
  }
  return std::nullopt;
}

// The source's file (a link resolved) and the target's path, each within
// the library's limits, and a source of another format refused unless
// --source-format says how to read it.
MaybeFailure ConvertPaths(const CommandContext& context, const vhd::ConvertOptions& options,
                          std::string* source, std::string* target) {
  // Only the source goes through link resolution. The target is taken as a plain path and checked
  // for length, so naming a link as DST does not lead to the disk behind it.
  if (MaybeFailure failure = DiskFileOf(context.args.positionals[0], source)) return failure;
  *target = PathArgument(context.args.positionals[1]);
  if (MaybeFailure failure = PathFailure("convert into", *target)) return failure;
  // A format given by the user skips the signature check altogether. That is how a qcow2 file can
  // be copied byte for byte with --source-format raw.
  if (options.source_format != vhd::SourceFormat::kDetect) return std::nullopt;
  return ForeignImageRefusal("convert", *source, ForeignImageUse::kConvertSource, *target);
}

// The engine's refusal, with what it means for these two files.
Failure ConvertFailure(vhd::Status s, const vhd::ConvertResult& result, const std::string& source,
                       const std::string& target) {
  // The general engine failure is the starting point, and the branches below add a hint or a cause
  // for the statuses that need one. Any other status is reported with its code and the two paths
  // alone.
  Failure failure = EngineFailure("convert", source, vhd::StatusCode(s));
  failure.detail = " into " + target;
  // The status code stays, and the hint only adds the way round it. RunConvert puts the answer to
  // -U into share_source before the engine runs.
  if (s == vhd::kSharingViolation) {
    failure.hint = "served or attached for writing: -U (--force-share) reads it anyway";
  } else if (s == vhd::kNotSupported && vhd::IsForeignImage(result.source_kind)) {
    // Recognised by the engine after the tool's own look found nothing:
    // the file changed in between.
    failure.code = 0;
    // The code was cleared above so that the message rests on this cause, which names the format
    // found, and not on the general "not supported" status.
    failure.cause = std::string(vhd::ImageKindDescription(result.source_kind)) +
                    ": give --source-format raw to copy its bytes";
  } else if (s == vhd::kFileExists) {
    // DST itself was looked for first; what exists is a killed
    // conversion's temporary file.
    const std::string leftover = vhd::ConvertTemporaryPath(target);
    // The starting values are the ones that do not support the leftover story. If either lookup
    // fails, or DST is there after all, the condition is false and the plain "file exists" failure
    // stands.
    bool target_exists = true, leftover_exists = false;
    // The order matters: the leftover is looked up only once DST is known to be absent. For DST
    // "flat.vhd" the file in question is "flat.vhd.converting".
    if (vhd_env::DefaultEnv().Exists(target, &target_exists) == vhd::kOk && !target_exists &&
        vhd_env::DefaultEnv().Exists(leftover, &leftover_exists) == vhd::kOk && leftover_exists) {
      failure.cause = leftover + " is left from a conversion that was stopped before it "
                      "finished (" + target + " itself does not exist): remove it and convert "
                      "again";
    }
  } else if (s == vhd::kInvalidParameter) {
    // The status alone does not tell which size rule was broken, so the hint gives the rule for a
    // raw source and the one for a VHD result together.
    failure.hint =
        "a raw image must be whole sectors of 512 bytes, and a VHD from 3 MiB to 2040 GiB";
  }
  return failure;
}

int ReportConverted(const CommandContext& context, const vhd::ConvertOptions& options,
                    const std::string& source, const std::string& target,
                    const vhd::ConvertResult& result) {
  // Raw is tested before the disk type, because with --format raw target_type keeps its default
  // and would otherwise be reported as "dynamic".
  const bool raw = options.target_format == vhd::ImageFormat::kRaw;
  const std::string kind = raw                                            ? "raw"
                           : options.target_type == vhd::DiskType::kFixed ? "fixed"
                                                                          : "dynamic";
  // This comes from the result and not from the options, which may still say kDetect. It is what
  // the engine took the source for.
  const std::string from = result.source_format == vhd::ImageFormat::kRaw ? "raw" : "vhd";
  JsonObject json;
  json.Text("source", source).Text("source_format", from).Text("target", target);
  json.Text("target_format", raw ? "raw" : "vhd").Text("type", kind);
  json.Number("virtual_size", result.virtual_size).Number("data_bytes", result.data_bytes);
  // The same facts go in as text and as JSON. A 40 GiB raw image reads "converted a.img (raw) into
  // a.vhd (dynamic VHD)", then "size: 40 GiB (42949672960 bytes)" and the bytes copied. That last
  // figure can be far below the size, since ranges that read as zeros are not written.
  return ReportSuccess(
      context,
      {"converted " + source + " (" + from + ") into " + target + " (" +
           (raw ? std::string("raw") : kind + " VHD") + ")",
       "size: " + HumanBytes(result.virtual_size) + " (" + std::to_string(result.virtual_size) +
           " bytes), " + std::to_string(result.data_bytes) + " bytes of data copied"},
      json);
}

// The options are parsed before any path is looked at, because ConvertPaths needs source_format to
// decide whether to check the signature.
int RunConvert(const CommandContext& context) {
  vhd::ConvertOptions options;
  if (std::optional<std::string> usage = ParseConvertOptions(context.args, &options)) {
    return ReportUsageError(context.console, &context.definition, *usage);
  }
  std::string source, target;
  if (MaybeFailure failure = ConvertPaths(context, options, &source, &target)) {
    return ReportFailure(context, *failure);
  }
  // Unlike in check, the return value is used here: it tells the engine whether to share the
  // source with a writer. It needs the resolved source, so it comes after ConvertPaths.
  options.share_source = ReadBesideAWriter(context, source);
  vhd::ConvertResult result;
  const vhd::Status s =
      WithProgress(context, "convert", [&](const vhd::ProgressCallback& progress) {
        return vhd::ConvertDisk(vhd_env::DefaultEnv(), source, target, options, &result, progress);
      });
  // The result is passed on even when the conversion failed, because ConvertFailure reads
  // source_kind from it to name a foreign image.
  if (s != vhd::kOk) return ReportFailure(context, ConvertFailure(s, result, source, target));
  return ReportConverted(context, options, source, target, result);
}

}  // namespace

// The limits and names in these strings are also held in code: the block sizes in
// ParseConvertOptions, the 3 MiB to 2040 GiB range in ConvertFailure's hint, and the JSON keys in
// ReportConverted. They have to be changed together.
CommandDefinition ConvertCommand() {
  return CommandDefinition{
      "convert",
      RunConvert,
      {"SRC DST [--type dynamic|fixed] [--block-size SIZE] [--format vhd|raw] "
       "[--source-format vhd|raw] [-p]"},
      "copy a disk into a new VHD or raw image",
      {"Copies SRC into the new file DST: by default a dynamic VHD, with --type fixed a fixed "
       "VHD, with --format raw a raw image. SRC is a VHD when it carries a VHD footer, at its "
       "end or at its start, and a raw image otherwise (whole sectors of 512 bytes). A file "
       "of another image format (qcow, qcow2, QED, VMDK, VDI, VHDX, Parallels, DMG, Bochs), "
       "known by its signature, is refused by name and nothing is written: convert it with "
       "\"qemu-img convert -O vpc\", or give --source-format raw to copy its bytes as they "
       "are. --source-format vhd or raw takes SRC as that format without looking. A "
       "differencing SRC is read through its parents, so DST is the whole chain flattened "
       "into one disk.",
       "Ranges that read as zeros are not written: a dynamic result leaves their blocks "
       "unallocated, a fixed or raw result leaves holes where the file system keeps them. A "
       "VHD result is 3 MiB to 2040 GiB.",
       "DST must not exist. It is built as DST.converting beside it and renamed into place "
       "once complete, so DST never holds half a disk; after a crash, delete the "
       "DST.converting left behind.",
       kProgressNote},
      {{"SRC", false, "the disk or raw image to copy, or a \".ktl\" link to a disk",
        Completes::kDisk},
       {"DST", false, "the new file"}},
      {{"--type", "dynamic|fixed", "the kind of VHD to make (default dynamic)", nullptr,
        Completes::kChoices},
       {"--block-size", "SIZE",
        "a dynamic result's block size: a power of two from 512B to 256M "
        "(default 2M; the platform's own tools make 2M and 512K)"},
       {"--format", "vhd|raw", "make a VHD (default) or a raw image", nullptr, Completes::kChoices},
       {"--source-format", "vhd|raw",
        "take SRC as a VHD or as raw bytes, whatever its signature (default: by its "
        "signature)",
        "-f", Completes::kChoices},
       kForceShareOption, kProgressOption},
      {"ktvhd convert disk.img disk.vhd", "ktvhd convert child.vhd flat.vhd --type fixed",
       "ktvhd convert base.vhd base.img --format raw"},
      {"source: SRC's file", "source_format: \"raw\" or \"vhd\"", "target: DST",
       "target_format: \"vhd\" or \"raw\"", "type: \"dynamic\", \"fixed\" or \"raw\"",
       "virtual_size: the disk's size in bytes", "data_bytes: the bytes copied as data"},
  };
}

}  // namespace ktvhd_tool
