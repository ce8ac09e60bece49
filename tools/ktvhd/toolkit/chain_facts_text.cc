#include "toolkit/chain_facts_text.h"

#include "cli/error_meanings.h"
#include "host/host_system.h"
#include "toolkit/engine_disk.h"

namespace ktvhd_tool {

std::string InfoLabel(const std::string& label) {
  constexpr size_t kColumn = 20;
  std::string text = label + ":";
  return text + std::string(text.size() < kColumn ? kColumn - text.size() : 1, ' ');
}

namespace {

std::string VersionText(uint32_t version) {
  return std::to_string(version >> 16) + "." + std::to_string(version & 0xFFFF);
}

// The host systems the format names; others as their four characters.
std::string HostText(const std::string& host) {
  if (host == "Wi2k") return "Windows (\"Wi2k\")";
  if (host == "Mac ") return "Macintosh (\"Mac \")";
  return "\"" + host + "\"";
}

bool HasParentLevel(const ChainFacts& files, size_t level) {
  return level + 1 < files.levels.size();
}

// What a level records of its parent against what was found: "agrees",
// "disagrees" (the file where the parent should be is another disk), or
// unknown when no parent file could be read.
enum class Agreement { kAgrees, kDisagrees, kUnknown };

Agreement IdentifierAgreement(const ChainFacts& files, size_t level) {
  if (HasParentLevel(files, level)) return Agreement::kAgrees;
  return files.break_identifier.empty() ? Agreement::kUnknown : Agreement::kDisagrees;
}

Agreement TimestampAgreement(const ChainFacts& files, size_t level) {
  const LevelFacts& facts = files.levels[level];
  if (!HasParentLevel(files, level) || !facts.parent_modified_known) return Agreement::kUnknown;
  return ParentTimestampAgrees(facts) ? Agreement::kAgrees : Agreement::kDisagrees;
}

void AddAgreement(const char* key, Agreement agreement, JsonObject* json) {
  if (agreement == Agreement::kUnknown) {
    json->Null(key);
  } else {
    json->Bool(key, agreement == Agreement::kAgrees);
  }
}

std::string Numbered(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string BreakText(const ChainFacts& files) {
  const Failure& failure = *files.chain_break;
  const std::string cause = failure.cause.empty() ? DescribeError(failure.code) : failure.cause;
  return files.break_path.empty() ? cause : files.break_path + ": " + cause;
}

void AddLevelLines(const ChainFacts& files, size_t index, std::vector<std::string>* lines) {
  const LevelFacts& level = files.levels[index];
  const std::string next = "level " + std::to_string(index + 1);
  lines->push_back(InfoLabel("level " + std::to_string(index)) + level.path + " (" + level.type +
                   ")");
  lines->push_back(InfoLabel("  identifier") + level.identifier);
  lines->push_back(InfoLabel("  created") + UtcTimeText(level.created));
  if (level.type != "differencing") return;
  switch (IdentifierAgreement(files, index)) {
    case Agreement::kAgrees:
      lines->push_back(InfoLabel("  parent") + level.parent_identifier + ", agrees with " + next);
      break;
    case Agreement::kDisagrees:
      lines->push_back(InfoLabel("  parent") + level.parent_identifier + ", but " +
                       files.break_path + " is " + files.break_identifier);
      break;
    case Agreement::kUnknown:
      lines->push_back(InfoLabel("  parent") + level.parent_identifier + ", not found");
      break;
  }
  std::string stamp = InfoLabel("  parent stamp") + UtcTimeText(level.parent_timestamp);
  switch (TimestampAgreement(files, index)) {
    case Agreement::kAgrees:
      stamp += ", agrees with " + next + "'s file";
      break;
    case Agreement::kDisagrees:
      stamp += ", but " + next + "'s file was modified at " + UtcTimeText(level.parent_modified) +
               " (readers do not check it)";
      break;
    case Agreement::kUnknown:
      break;
  }
  lines->push_back(stamp);
}

std::string LevelJson(const ChainFacts& files, size_t index) {
  const LevelFacts& level = files.levels[index];
  const bool differencing = level.type == "differencing";
  JsonObject json;
  json.Number("level", index).Text("path", level.path).Text("type", level.type);
  json.Text("identifier", level.identifier).Text("created", UtcTimeText(level.created));
  json.Number("virtual_size", level.virtual_size).Number("file_size", level.file_size);
  json.Number("allocated_bytes", level.allocated_bytes);
  if (!differencing) {
    json.Null("parent_identifier").Null("parent_identifier_agrees");
    json.Null("parent_timestamp").Null("parent_modified").Null("parent_timestamp_agrees");
    return json.Json();
  }
  json.Text("parent_identifier", level.parent_identifier);
  AddAgreement("parent_identifier_agrees", IdentifierAgreement(files, index), &json);
  json.Text("parent_timestamp", UtcTimeText(level.parent_timestamp));
  if (HasParentLevel(files, index) && level.parent_modified_known) {
    json.Text("parent_modified", UtcTimeText(level.parent_modified));
  } else {
    json.Null("parent_modified");
  }
  AddAgreement("parent_timestamp_agrees", TimestampAgreement(files, index), &json);
  return json.Json();
}

}  // namespace

std::vector<std::string> FileFactLines(const ChainFacts& files) {
  const LevelFacts& disk = files.levels.front();
  std::vector<std::string> lines;
  lines.push_back(InfoLabel("type") + disk.type);
  // The figures of a pair share one unit.
  lines.push_back(InfoLabel("virtual size") +
                  HumanBytesWithCountIn(disk.virtual_size, disk.file_size));
  lines.push_back(InfoLabel("file size") +
                  HumanBytesWithCountIn(disk.file_size, disk.virtual_size));
  const uint64_t host =
      disk.host_allocated_known ? disk.host_allocated_bytes : disk.allocated_bytes;
  if (disk.block_size == 0) {
    lines.push_back(InfoLabel("block size") + "none (a fixed disk holds its data in place)");
    lines.push_back(InfoLabel("allocated") +
                    HumanBytesWithCountIn(disk.allocated_bytes, host) +
                    ": the whole disk and its footer");
  } else {
    lines.push_back(InfoLabel("block size") + HumanBytesWithCount(disk.block_size));
    lines.push_back(InfoLabel("allocated") +
                    HumanBytesWithCountIn(disk.allocated_bytes, host) + ": " +
                    std::to_string(disk.allocated_blocks) + " of " +
                    Numbered(disk.block_count, "block", "blocks") +
                    " with their bitmaps, and the metadata");
  }
  if (disk.host_allocated_known) {
    lines.push_back(InfoLabel("disk size") +
                    HumanBytesWithCountIn(disk.host_allocated_bytes, disk.allocated_bytes) +
                    ": what the host file system has allocated for the file");
  }
  lines.push_back(InfoLabel("created") + UtcTimeText(disk.created));
  lines.push_back(InfoLabel("creator") + "\"" + disk.creator_application + "\" version " +
                  VersionText(disk.creator_version) + " on " + HostText(disk.creator_host_os));
  std::string chain = Numbered(files.levels.size(), "level", "levels");
  if (files.complete) {
    chain += ", down to a base disk";
  } else {
    chain += ", broken below level " + std::to_string(files.levels.size() - 1);
  }
  lines.push_back(InfoLabel("chain") + chain);
  for (size_t i = 0; i < files.levels.size(); ++i) AddLevelLines(files, i, &lines);
  if (files.chain_break) {
    lines.push_back(InfoLabel("level " + std::to_string(files.levels.size())) + BreakText(files));
  }
  return lines;
}

void AddFileFacts(const ChainFacts* files, JsonObject* json) {
  static const char* const kMembers[] = {"type",
                                         "virtual_size",
                                         "file_size",
                                         "block_size",
                                         "block_count",
                                         "allocated_blocks",
                                         "allocated_bytes",
                                         "host_allocated_bytes",
                                         "created",
                                         "creator",
                                         "chain_complete",
                                         "chain"};
  if (files == nullptr) {
    for (const char* member : kMembers) json->Null(member);
    return;
  }
  const LevelFacts& disk = files->levels.front();
  json->Text("type", disk.type);
  json->Number("virtual_size", disk.virtual_size).Number("file_size", disk.file_size);
  if (disk.block_size == 0) {
    json->Null("block_size").Null("block_count").Null("allocated_blocks");
  } else {
    json->Number("block_size", disk.block_size).Number("block_count", disk.block_count);
    json->Number("allocated_blocks", disk.allocated_blocks);
  }
  json->Number("allocated_bytes", disk.allocated_bytes);
  if (disk.host_allocated_known) {
    json->Number("host_allocated_bytes", disk.host_allocated_bytes);
  } else {
    json->Null("host_allocated_bytes");
  }
  json->Text("created", UtcTimeText(disk.created));
  JsonObject creator;
  creator.Text("application", disk.creator_application)
      .Text("version", VersionText(disk.creator_version))
      .Text("host_os", disk.creator_host_os);
  json->Raw("creator", creator.Json());
  json->Bool("chain_complete", files->complete);
  JsonArray levels;
  for (size_t i = 0; i < files->levels.size(); ++i) levels.Raw(LevelJson(*files, i));
  json->Raw("chain", levels.Json());
}

}  // namespace ktvhd_tool
