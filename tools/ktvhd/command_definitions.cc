/*
 * Holds the command table and the longer texts that the man page and the shell completion are made
 * from. BuildCommands fills one CommandDefinition per command with its name, the function that
 * runs it, and the words for its arguments, options, examples and JSON members. AllCommands builds
 * that table on first use and hands out the same one from then on; FindCommand searches it by
 * name. The constants outside the table are paragraphs about the tool as a whole, or notes that
 * several commands share. ManualPage and CompletionCase read the table field by field, so one edit
 * to an entry can change both outputs.
 */
#include "cli/command_definitions.h"

#include "exports/commands.h"
#include "serve/serve_command.h"
#include "tool.h"
#include "toolkit/toolkit_commands.h"

// A parent locator separates its components with backslashes, so a parent
// path holding one could only be recorded as another path.
#define PARENT_BACKSLASH_RULE                                                             \
  "A parent whose path holds a backslash (\"base\\1.vhd\") is refused on Linux: the "     \
  "parent locators a child records use the backslash as their separator, so the child "   \
  "would look for another file."

namespace ktvhd_tool {
namespace {

// -p, --progress: merge, compact, convert, resize and the deep check.
const OptionDefinition kProgressOption = {
    "--progress", nullptr, "show the progress on standard error (standard output is unchanged)",
    "-p"};

// -U, --force-share: the commands that only read, as qemu-img has it.
const OptionDefinition kForceShareOption = {
    "--force-share", nullptr,
    "read a disk another writer holds (served, attached), with a warning that the figures may "
    "be moving",
    "-U"};

// merge, compact, check, convert and resize share this paragraph, so it may say nothing that holds
// for only one of them. The figures in the sample line belong together and have to stay so when
// edited: 115.2 MiB of 256.0 MiB is 45 %.
const char* const kProgressNote =
    "With -p the progress goes to standard error: the percent done, the bytes done and in all, "
    "and the rate, as in \"merge:  45% 115.2 MiB / 256.0 MiB, 80.4 MiB/s\". On a terminal one "
    "line is redrawn in place; otherwise a line is written every 5 % (or after 10 s without "
    "one), the last at 100 % when the work succeeded. Standard output and --json are unchanged.";
// Only merge and compact add this, after kProgressNote; check, convert and resize take the first
// note alone.
const char* const kServiceProgressNote =
    "With -p the work goes through the virtual disk service's asynchronous form (an OVERLAPPED "
    "call, then GetVirtualDiskOperationProgress until it ends), on Linux and on Windows alike.";

}  // namespace

// ManualPage prints this as the whole NAME section, where man's index tools expect one line of the
// form "name - description". Roff writes the hyphen as \-, the separator they look for, so the
// title has to keep its " - " and stay on one line.
const char* const kToolTitle = "ktvhd - VHD virtual disk files and the link files that name them";

// One element is one paragraph: ManualPage writes a .PP after each. The vector is filled while the
// program starts, unlike the plain string constants near it, so a static initialiser in another
// file could find it still empty. The limit of 259 characters is repeated at link's TARGET and has
// to change with it.
const std::vector<const char*> kOverview = {
    "ktvhd is the command-line host of the KTVHD library: each command makes the library "
    "calls that do its job and reports the outcome.",
    "A disk argument may name a link file ending in \".ktl\" instead of the disk itself; "
    "the library resolves it to its target first. Relative paths are made absolute against "
    "the current folder before they reach the library; link texts are stored exactly as "
    "given. A path may have at most 259 characters.",
    "A file of another image format (qcow, qcow2, QED, VMDK, VDI, VHDX, Parallels, DMG, "
    "Bochs) is known by its signature: every command that takes a disk refuses it by its "
    "format's name, before anything is written, and says how to convert it "
    "(`qemu-img convert -f qcow2 -O vpc disk.qcow2 disk.vhd`). A file with no known "
    "signature is a raw image to convert.",
};

// What this says of --verbose and -q is said again, in short, in the two lines ManualPage adds to
// each command, so the wordings have to agree: with neither option the library's lines appear only
// on failure, --verbose adds them on success, and -q hides them on failure too.
const char* const kDiagnosticsNote =
    "The library writes its own diagnostic lines, beginning with `[KT-VHD]`, to the debug "
    "output and to its standard output, which ktvhd takes over while a command runs: "
    "standard output carries only the command's result, as text or as one JSON document. "
    "ktvhd keeps the library's lines back and shows them on standard error, in their order "
    "and before its own message, only when the command fails: on success they say nothing "
    "the result does not (for a base disk the library answers the parent query with \"... is "
    "the Base of the Chain, No Parent!\"). --verbose shows them always, as they come; -q "
    "(--quiet) never (`ktvhd merge child.vhd -q`). The library's lines give the service's "
    "error number in decimal; ktvhd's own message after them is the one to read.";

// A command that departs from this rule sets its own exit_status text, which ManualPage prints at
// the end of that command's part. check is the only entry that does, and the last sentence names
// it, so a second such command has to be named here as well.
const char* const kExitStatusNote =
    "0 when the command did its job, 1 when the operation failed, 2 for bad usage (an "
    "unknown command or option, a missing or extra argument, a malformed number or "
    "identifier). check has statuses of its own: see its help.";

const char* const kJsonNote =
    "With --json (or --output=json, as qemu-img spells it), a command prints its result as "
    "one line of JSON on standard output "
    "instead of text; its first member is \"ok\". When the operation failed, \"ok\" is "
    "false and an \"error\" member (in the demo: each failed step's) names the action, the "
    "path, the library call, the error number, its name and its meaning; the message still "
    "goes to standard error. Standard output holds that one JSON document and nothing "
    "else, so `ktvhd info base.vhd --json | python3 -m json.tool` works. JSON is UTF-8 "
    "text: in a path or other text that is not UTF-8 (a file name in another encoding), each "
    "byte that is not part of a UTF-8 character is written as \\ufffd, the replacement "
    "character, while the messages on standard error show the bytes as they are. A usage "
    "error prints one document too: {\"ok\": false, \"command\", \"error\": {\"usage\", "
    "\"help\"}, \"exit_status\": 2}. The options every command takes (--json, --output, -q, "
    "--quiet, --verbose) may also come before the command: `ktvhd --json info base.vhd`.";

const char* const kColourNote =
    "Output is plain text. Colour is used only on a terminal, and never when the "
    "environment variable `NO_COLOR` is set or `TERM` is `dumb`.";

// In the man page the list of error numbers follows this paragraph directly. The sample keeps the
// order the first half gives, command, operation, path, number, meaning, and has to be edited
// along with it.
const char* const kErrorMessageNote =
    "An error message names the command, the operation, the path, the platform's error "
    "number and what it means, for example: \"ktvhd info: cannot read the identifier of "
    "/srv/vm/base.vhd: KTVHD_GetGUID failed with error 2 (ERROR_FILE_NOT_FOUND): the file "
    "does not exist\".";

// Each element is one paragraph with Markdown marks, so roff output needs WithoutMarks first and
// Roff second. The first paragraph says that check calls a finding repairable exactly when one of
// these rules mends it; a rule added or dropped here therefore has to be matched by what check
// reports.
const std::vector<const char*> kRepairRules = {
    "`ktvhd repair` writes only what follows from the file itself; \"ktvhd check\" marks a "
    "finding repairable exactly when one of these rules mends it. Repairs are planned against "
    "the check of the file as it would be afterwards, so a mend that uncovers more (a footer "
    "rebuilt lets the table be checked) is followed by the mends it reveals.",
    "**Footer copy** (`footer-copy-damaged`, `footer-copy-differs`; dynamic and differencing "
    "disks): the 512 bytes at offset 0 are rewritten from the valid footer at the end. Certain "
    "because the copy is by definition a byte copy of that footer.",
    "**Footer at the end** (`footer-damaged` with a valid copy): rebuilt from the copy at "
    "offset 0, once the header and the block table the copy describes are readable (they tell "
    "where the blocks end). It goes into the file's last sector when no structure and no block "
    "the table names lies there (the footer's own place, damaged or cut), and otherwise after "
    "the end of the file, so that no byte of any block, even one cut short, is overwritten. "
    "Certain because the copy is valid and its place holds nothing else.",
    "**Entries past the end of a cut file** (`entry-past-end` in a file without its footer at "
    "the end): the table entry of a block that does not lie entirely inside the file is "
    "cleared, and each one is listed; its range then reads as zeros (dynamic) or as the "
    "parent (differencing). The block's data is gone with the cut; nothing of it is "
    "invented. An entry past the end of a file that still has its footer is another fault "
    "(the entry itself is wrong, and nothing tells where the block is): not repaired.",
    "**Checksums** (`footer-damaged` or `header-damaged` whose only fault is the checksum): "
    "the checksum is recomputed only where the rest of the file vouches for every field it "
    "covers: a footer whose copy at offset 0 holds the same bytes; a dynamic header whose "
    "table lies in the sector after it, is as long as the disk's size needs and holds "
    "together, and (for a child) whose parent carries the identifier it records. A lone "
    "footer (a fixed disk's, or one whose copy is gone) is left to --salvage: its identifier, "
    "which children record, could be the damaged field.",
    "**Salvage** (`repair --salvage`) also clears what cannot be right, giving up what it "
    "held, and lists each virtual range that then reads as zeros (or as the parent): an "
    "entry past the end of block space of a file whose footer is sound; an entry whose block "
    "overlaps the footer copy, the header, the table or a locator (the metadata keeps its "
    "bytes); of blocks that overlap, the one on the grid most blocks share keeps its bytes "
    "(offsets a whole number of blocks apart; on a tie, the grid of a first block right after "
    "the metadata), of two on it or two off it the one first in the file, and of two entries "
    "on one block the lower block number; the others are cleared. A lone footer wrong only in "
    "its checksum gets a new one with its fields as found (a fixed disk's only when its size "
    "is the file's data size): if the damage lay in its identifier, a child no longer opens "
    "until `ktvhd set-parent` points it here again. A header the rest of the file does not "
    "vouch for is never blessed, since that would change what every block reads. A plain "
    "repair that finds such damage says what a salvage would write and give up.",
    "**Never repaired**: a fixed disk without a valid footer (nothing else records its size "
    "and identity), blocks that overlap each other or the metadata (which block owns the "
    "bytes cannot be known; an overlapping entry is cleared only when it is also past the end "
    "of a cut file, and then listed), tables too small for the disk, headers or tables outside "
    "the file, locators, and every level below DISK.",
    "The undo file DISK.repair-undo holds, for every sector range the repair writes, the bytes "
    "found there and the bytes written, the file's length before and after, the disk's "
    "identifier and a CRC-32 over all of it. It is written under a temporary name, synced, "
    "renamed and its folder synced before the disk is written; the disk's writes follow in "
    "order (entries cleared, then the footer that makes a cut file whole), each step synced. "
    "A crash or a full disk during a repair leaves the disk as it was (without an undo file), "
    "or repaired, or part way there with nothing but repairable faults; with the undo file, "
    "`ktvhd repair --undo` gives back its old bytes exactly.",
};

namespace {

// Entries are written by position, not by field name: name, function, usages, summary,
// description, positional arguments, options, examples, JSON members and, for check, the exit
// status. An empty list has to be written as {} to hold its place. In a description a comma
// between strings starts a new paragraph, while strings without one are joined, so a lost comma
// merges two paragraphs silently. The order of the push_back calls is the order of the commands in
// the man page and in the completion.
std::vector<CommandDefinition> BuildCommands() {
  std::vector<CommandDefinition> commands;

  // SIZE and --size mean the same, so SIZE is marked optional. The examples agree with
  // ParseByteSize: 1024 is shifted by 20 to 1073741824 bytes, the same as 1G, and 3145728B is
  // exactly the 3 MiB minimum. KB to TB are refused there because only nothing or IB may follow
  // the unit letter. The range is given again in kDiskSizeRule and in resize's text.
  // PARENT_BACKSLASH_RULE is a macro so that it can join the literals beside it; with no comma
  // before it, it ends the --parent paragraph.
  commands.push_back(CommandDefinition{
      "create",
      RunCreate,
      {"DISK SIZE [--fixed | --block-size SIZE]", "DISK --size SIZE [--fixed | --block-size SIZE]",
       "DISK --parent PARENT"},
      "create a dynamic or fixed base disk, or a differencing disk over a parent",
      {"With SIZE (or --size SIZE, the same), creates a base disk of SIZE at DISK: "
       "dynamically expanding, or with "
       "--fixed a fixed disk whose file holds every byte (made sparse where the file system "
       "allows). SIZE is whole sectors (a multiple of 512 bytes) from 3 MiB to 2040 GiB: a "
       "number with a binary suffix K, M, G or T (64M, 20G, 1T; KiB, MiB, GiB and TiB are the "
       "same, in any letter case; KB, MB, GB and TB are refused, as they may mean powers of "
       "ten), an exact number of bytes with B (3145728B), or a bare number, which counts "
       "mebibytes (1024 is 1 GiB). A "
       "dynamic disk's blocks are 2 MiB unless --block-size says otherwise. Whatever form the "
       "size takes, the disk, the report and the path limits are the same: a dynamic disk of "
       "whole mebibytes in 2 MiB blocks is made by the library's KTVHD_Create, any other by the "
       "VHD engine.",
       "With --parent, creates a differencing disk at DISK that records PARENT as its parent; a "
       "parent ending in \".ktl\" is a link and is resolved to its target first, as the "
       "library does. DISK itself is never resolved and must not exist yet. "
       PARENT_BACKSLASH_RULE,
       "Prints the new disk's identifier."},
      {{"DISK", false, "path of the new disk file"},
       {"SIZE", true, "size of a new base disk, as --size takes it", Completes::kNothing}},
      {{"--size", "SIZE",
        "size of a new base disk, 3M to 2040G, a multiple of 512 bytes (bare "
        "number: mebibytes)"},
       {"--fixed", nullptr, "make a fixed disk instead of a dynamic one"},
       {"--block-size", "SIZE",
        "block size of a new dynamic disk: a power of two from 512B to 256M "
        "(default 2M; the platform's own tools make 2M and 512K)"},
       {"--parent", "PARENT", "disk, or \".ktl\" link to one, that the new disk builds on", nullptr,
        Completes::kDisk}},
      {"ktvhd create /srv/vm/base.vhd 1G", "ktvhd create /srv/vm/base.vhd --size 1024",
       "ktvhd create /srv/vm/fixed.vhd --size 20G --fixed",
       "ktvhd create /srv/vm/small.vhd --size 3145728B --block-size 512K",
       "ktvhd create /srv/vm/child.vhd --parent /srv/vm/base.ktl"},
      {"disk: the new disk's path", "kind: \"base\" or \"differencing\"",
       "type: \"dynamic\" or \"fixed\" (base disks)",
       "size_bytes: the size in bytes (base disks)",
       "size_mb: the size in mebibytes (base disks of whole mebibytes)",
       "block_size: the block size in bytes, null for a fixed disk (base disks)",
       "parent: the parent as given (differencing)",
       "identifier: the new disk's identifier, or null when it could not be read"},
  });

  // TARGET is the exception to kOverview's rule that relative paths are made absolute. The first
  // example stores just base.vhd, which later means /srv/vm/base.vhd because the link lies in
  // /srv/vm; made absolute from the caller's folder, it could name another file. The two forms
  // also treat an existing LINK differently: a text link replaces the file, a junction needs the
  // name to be free.
  commands.push_back(CommandDefinition{
      "link",
      RunLink,
      {"LINK TARGET [--junction]"},
      "write a text link, or a junction, that names TARGET",
      {"Without --junction, writes LINK as a text link: a small file holding TARGET as wide "
       "text, unchanged, so a relative TARGET stays relative to the folder that holds LINK. "
       "An existing file at LINK is replaced.",
       "With --junction, creates LINK as an empty folder carrying a mount-point reparse "
       "point to TARGET's full path; LINK must not exist yet.",
       "Give LINK the \".ktl\" extension to make disk commands follow it."},
      {{"LINK", false, "path of the link to write"},
       {"TARGET", false, "the path the link names (at most 259 characters)"}},
      {{"--junction", nullptr, "make a junction (a folder) instead of a text link"}},
      {"ktvhd link /srv/vm/base.ktl base.vhd",
       "ktvhd link /srv/vm/disks.ktl /srv/disks --junction"},
      {"link: the link's path", "target: the text stored", "kind: \"text\" or \"junction\""},
  });

  // Gives the stored text and no more: for the link made in link's first example that is base.vhd,
  // where resolve prints /srv/vm/base.vhd. The {} after the positional argument is the empty
  // option list, which keeps the examples in their place. CompletionCase then offers just the
  // common options, with --json and --output=json because JSON members are listed, and writes no
  // inner case, since no option takes a value.
  commands.push_back(CommandDefinition{
      "readlink",
      RunReadLink,
      {"LINK"},
      "print the text a link holds",
      {"Prints the text of a text link, or the target name of a junction or symbolic link, "
       "as stored: a relative text stays relative."},
      {{"LINK", false, "path of the link"}},
      {},
      {"ktvhd readlink /srv/vm/base.ktl"},
      {"link: the link's path", "text: the link text"},
  });

  // resolve reads PATH as a link whatever its extension, while disk commands follow a link only
  // when its name ends in ".ktl". The member followed_by_disk_commands reports that difference, so
  // a link under another extension can resolve here and still give false. Completes::kDisk makes
  // the shell offer folders and names ending in .vhd or .ktl, and other files when no disk or link
  // matches.
  commands.push_back(CommandDefinition{
      "resolve",
      RunResolve,
      {"PATH"},
      "print the path a link resolves to",
      {"Reads the link at PATH and resolves a relative link text against the link's folder, "
       "exactly as disk commands do for names ending in \".ktl\". Fails when PATH cannot be "
       "read as a link; a disk command given that name would hand the name itself to the "
       "virtual disk service."},
      {{"PATH", false, "path of the link", Completes::kDisk}},
      {},
      {"ktvhd resolve /srv/vm/base.ktl"},
      {"path: the link's path", "resolved: the path it names",
       "followed_by_disk_commands: whether PATH has the \".ktl\" extension"},
  });

  // The order of the JSON members carries meaning: type says that it and every member below it is
  // null when the file cannot be read, and service_available speaks of the facts above it, so a
  // new member has to go on the right side of both. allocated_bytes counts a block with its
  // bitmap: a 2 MiB block has 4096 sectors, hence 4096 bits or 512 bytes of bitmap, and takes
  // 2097664 bytes. A broken chain prints what could be read but exits with 1.
  commands.push_back(CommandDefinition{
      "info",
      RunInfo,
      {"DISK"},
      "show a disk's identity, its sizes, type and creator, its chain and whether it is attached",
      {"Shows the disk's identifier; for a differencing disk its parent's path and the "
       "parent identifier the child records, for a base disk that it is one; and whether the "
       "disk is attached, with its device path. When DISK is a \".ktl\" link, the path it "
       "resolves to is shown too.",
       "Then what the file itself records: the type (fixed, dynamic or differencing); the "
       "virtual size and the file size, each in bytes and for people (a pair in one unit); the "
       "block size (none for "
       "a fixed disk); the bytes allocated: the bytes of the file the disk's structures take, "
       "that is each allocated block with its sector bitmap plus the metadata (the footer and "
       "its copy, the dynamic header, the block table and the parent locators), or for a fixed "
       "disk its data and footer (the file may be longer: room reserved for new blocks); the "
       "disk size, what the host file system has allocated for the file (less than its size "
       "where it is sparse), as qemu-img's \"disk size\"; the "
       "creation time stamp (ISO 8601, UTC); and the creator application, its version and the "
       "host system it names.",
       "Then the chain, level by level from the disk down to its base: each level's path, type, "
       "identifier and creation time stamp, and for a differencing level the parent identifier "
       "and parent time stamp it records, each with whether it agrees with the level below. "
       "The parent time stamp is the parent file's modification time when the child was linked "
       "to it: once the parent file is written or copied after that, it no longer agrees. "
       "Readers do not check it, so a disagreeing time stamp is shown but is no failure.",
       "The chain below the disk is checked level by level: when it cannot be opened (a "
       "missing parent, a parent whose identifier changed, a loop, a chain deeper than the "
       "library opens), what could be read is still shown, the chain's listing ends with the "
       "level that breaks it, that level is named on standard error, and the exit status is 1 "
       "(with --json: \"ok\" is false).",
       "Where the platform's virtual disk service does not answer at all (it fails every call "
       "with error 120, ERROR_CALL_NOT_IMPLEMENTED, as under Wine), the identity facts come "
       "from the files alone, a note on standard error says so, whether the disk is attached "
       "is unknown, and the exit status is 0 for a sound chain."},
      {{"DISK", false, "the disk, or a \".ktl\" link to it", Completes::kDisk}},
      {kForceShareOption},
      {"ktvhd info /srv/vm/child.vhd", "ktvhd info /srv/vm/child.vhd --json"},
      {"disk: the path given", "resolved: the link's target, or null when DISK is no link",
       "identifier: the disk's identifier", "kind: \"base\" or \"differencing\"",
       "parent: the parent's path, or null", "parent_identifier: as the child records it, or null",
       "attached: true or false; null when the virtual disk service does not answer",
       "device: the device path when attached, else null",
       "service_available: false when the virtual disk service does not answer (the facts "
       "above then come from the files)",
       "type: \"fixed\", \"dynamic\" or \"differencing\" (this and every member below is "
       "null when the disk's file cannot be read)",
       "virtual_size, file_size: bytes",
       "block_size, block_count, allocated_blocks: bytes per block, blocks covering the disk, "
       "blocks in the file (null for a fixed disk)",
       "allocated_bytes: the bytes the disk's structures take (see above)",
       "host_allocated_bytes: what the host file system has allocated for the file (qemu-img's "
       "\"disk size\"), or null when unknown",
       "created: the creation time stamp, \"2026-12-23T21:05:00Z\"",
       "creator: {\"application\", \"version\" (\"10.0\"), \"host_os\"}, the footer's "
       "four-character fields as text (\"win \", \"Wi2k\")",
       "chain_complete: true when the chain reaches a base disk",
       "chain: one object per level from the disk down: level, path, type, identifier, "
       "created, virtual_size, file_size, allocated_bytes, parent_identifier (as recorded), "
       "parent_identifier_agrees, parent_timestamp (as recorded), parent_modified (the parent "
       "file's modification time), parent_timestamp_agrees; the parent members are null for a "
       "base level, an agreement is null when no parent was found to compare with",
       "and under the names `qemu-img info --output=json` uses, so that a script written for it "
       "reads a VHD chain unchanged: filename (the disk), format (\"vpc\"), virtual-size, "
       "actual-size (as host_allocated_bytes), cluster-size (the block size; none for a fixed "
       "disk), dirty-flag (false: a VHD has none), and for a differencing disk "
       "backing-filename (the parent as recorded), full-backing-filename (the parent file "
       "found) and backing-filename-format (\"vpc\")"},
  });

  // The attachment outlives the process, so a script that attaches has to run detach itself; list
  // shows what is still attached. Both options have a null value name, which leaves valued empty
  // in the completion, so a word after --read-only still counts as DISK. The device member can be
  // null, and a reader of the JSON has to allow for that.
  commands.push_back(CommandDefinition{
      "attach",
      RunAttach,
      {"DISK [--read-only] [--no-drive-letter]"},
      "attach a disk to the system until it is detached",
      {"Attaches the disk with permanent lifetime: it stays attached after this command "
       "ends, until \"ktvhd detach\". Prints the device path.",
       "On Linux the disk becomes a loop block device (/dev/loopN); that needs root, "
       "/dev/fuse and /dev/loop-control."},
      {{"DISK", false, "the disk, or a \".ktl\" link to it", Completes::kDisk}},
      {{"--read-only", nullptr, "attach without write access"},
       {"--no-drive-letter", nullptr,
        "assign no drive letter (Windows; there are none to assign on Linux)"}},
      {"ktvhd attach /srv/vm/child.vhd", "ktvhd attach /srv/vm/base.vhd --read-only"},
      {"disk: the path given", "read_only: true or false", "device: the device path, or null"},
  });

  // DISK and DEVICE are two usage lines for one argument, hence a single positional entry.
  // Completes::kDisk serves both: after /dev/loop the shell finds no name ending in .vhd or .ktl,
  // so _ktvhd_reply falls back to the other files and offers /dev/loop3. A disk renamed while
  // attached has to be given by its new name.
  commands.push_back(CommandDefinition{
      "detach",
      RunDetach,
      {"DISK", "DEVICE"},
      "detach an attached disk",
      {"Detaches a disk attached with \"ktvhd attach\", named by its image (the path it has "
       "now, also after a rename, or a \".ktl\" link to it) or by its device (/dev/loopN, as "
       "\"ktvhd list\" shows it)."},
      {{"DISK", false, "the disk, a \".ktl\" link to it, or its device", Completes::kDisk}},
      {},
      {"ktvhd detach /srv/vm/child.vhd", "ktvhd detach /dev/loop3"},
      {"disk: the path given", "detached: true"},
  });

  // The usages hold one empty string, not an empty list: ManualPage writes a usage line per
  // element, so without one the command would have none. With no positional arguments
  // CompletionCase writes arguments=(), and the script falls back to "nothing". In the JSON,
  // parents goes nearest first: for a grandchild over a child over a base it is the child, then
  // the base.
  commands.push_back(CommandDefinition{
      "list",
      RunList,
      {""},
      "list every attached disk on the machine",
      {"Shows each attachment: its device, the image file (by the name it has now), whether it "
       "is read-only, whether it is permanent, and since when it is attached. Needs root on "
       "Linux, where the attachment records are root's; not available on Windows yet."},
      {},
      {},
      {"ktvhd list", "ktvhd list --json"},
      {"attachments: one object per attachment: device, image, parents (the image's open "
       "ancestors, nearest first), read_only, permanent, attached_at (UTC, "
       "\"YYYY-MM-DDTHH:MM:SSZ\", or null when unknown)"},
  });

  // The answer is in the output, not in the exit status: "ktvhd is-vhd-device X && ..." goes on
  // after "no" as well as after "yes". Status 1 is kept for having no answer, so a script has to
  // test the status first and then the word, or backed_by_virtual_disk. DEVICE counts as a volume
  // unless --disk is given, as in the example.
  commands.push_back(CommandDefinition{
      "is-vhd-device",
      RunIsVhdDevice,
      {"DEVICE [--disk]"},
      "tell whether a volume or disk device is backed by a virtual disk",
      {"Prints \"yes\" when the volume at DEVICE (with --disk: the disk device) depends on "
       "at least one virtual disk, and \"no\" when it does not. Both answers exit with "
       "status 0; status 1 means there is no answer, for example because DEVICE cannot be "
       "opened."},
      {{"DEVICE", false, "path of a volume, or with --disk of a disk device"}},
      {{"--disk", nullptr, "DEVICE names a disk, not a volume"}},
      {"ktvhd is-vhd-device /dev/loop0 --disk"},
      {"device: the path given", "disk: whether --disk was given",
       "backed_by_virtual_disk: true or false"},
  });

  // --depth counts levels down from DISK. With a grandchild over a child over a base, --depth 2
  // merges the grandchild and the one disk below it into the base, which then reads as the
  // grandchild did. The upper bound is one less than the largest 32-bit unsigned value. Because
  // --depth has a value name it goes into valued, and the completion skips its number when it
  // looks for DISK.
  commands.push_back(CommandDefinition{
      "merge",
      RunMerge,
      {"DISK [--depth N] [-p]"},
      "merge a differencing disk into its ancestor",
      {"Merges DISK and the N-1 disks below it into the ancestor N levels down (N is 1 by "
       "default: the parent). Afterwards that ancestor reads as DISK read. DISK and the "
       "disks in between are left in place but no longer describe a consistent disk: "
       "delete them, or create new children.",
       kProgressNote, kServiceProgressNote},
      {{"DISK", false, "the differencing disk, or a \".ktl\" link to it", Completes::kDisk}},
      {{"--depth", "N", "how many ancestor levels to merge into (1 to 4294967294)"},
       kProgressOption},
      {"ktvhd merge /srv/vm/child.vhd", "ktvhd merge /srv/vm/grandchild.vhd --depth 2"},
      {"disk: the path given", "depth: the merge depth"},
  });

  // Only the file gets smaller; the virtual size stays, unlike with a shrinking resize. The two
  // work in turn: resize releases the blocks past the new end, and compact gives their space back.
  // Either byte count can be null, so a script has to test both before it subtracts them.
  commands.push_back(CommandDefinition{
      "compact",
      RunCompact,
      {"DISK [-p]"},
      "compact a dynamic or differencing disk",
      {"Runs a full compaction, which gives back the space of blocks that hold only zeros, "
       "and prints the file's size before and after.",
       kProgressNote, kServiceProgressNote},
      {{"DISK", false, "the disk, or a \".ktl\" link to it", Completes::kDisk}},
      {kProgressOption},
      {"ktvhd compact /srv/vm/base.vhd"},
      {"disk: the path given", "bytes_before, bytes_after: the file's size, or null when unknown"},
  });

  // A ".ktl" PARENT is used as named here, while create --parent resolves it, so the two texts
  // must not be copied from each other. The depth limit counts DISK itself: a PARENT whose chain
  // has 255 disks still fits, and one with 256 would make 257 and is refused. A loop arises, for
  // instance, when a child is over a middle disk and the middle disk is then pointed at that
  // child, whose chain already holds it.
  commands.push_back(CommandDefinition{
      "set-parent",
      RunSetParent,
      {"DISK PARENT"},
      "point a differencing disk at a new parent path",
      {"Records PARENT as the parent of the differencing disk DISK, for example after the "
       "parent was moved. PARENT is made absolute but otherwise used unchanged: a \".ktl\" "
       "name is not resolved here.",
       "PARENT must be the disk DISK was made over (its identifier and size). It is refused, "
       "and nothing is written, when DISK over PARENT's chain would be deeper than the 256 "
       "disks the library opens, or when the chain would loop: PARENT is DISK itself, or DISK "
       "is among the disks below PARENT. " PARENT_BACKSLASH_RULE},
      {{"DISK", false, "the differencing disk, or a \".ktl\" link to it", Completes::kDisk},
       {"PARENT", false, "the parent disk's new path", Completes::kDisk}},
      {},
      {"ktvhd set-parent /srv/vm/child.vhd /srv/moved/base.vhd"},
      {"disk: the path given", "parent: the parent path recorded"},
  });

  // The 36 characters are 32 digits (8 + 4 + 4 + 4 + 12) and 4 hyphens. The search for children
  // covers only the folder of DISK, so a child kept elsewhere raises neither the refusal nor the
  // warning and is detached all the same. The old identifier is printed as well, which allows it
  // to be given back as ID later.
  commands.push_back(CommandDefinition{
      "set-id",
      RunSetId,
      {"DISK [ID] [--force]"},
      "rewrite a disk's identifier",
      {"Replaces the identifier of DISK with ID, or with a fresh random identifier when ID "
       "is omitted, and prints the old and the new one. ID is the 36-character form of "
       "five groups of 8-4-4-4-12 hexadecimal digits joined by hyphens, in either letter "
       "case, without braces.",
       "A differencing disk records its parent's identifier, so giving a parent a new "
       "identifier detaches it from its existing children. The disks in the same folder that "
       "record DISK's identifier as their parent's are looked for first: when there are any, "
       "set-id refuses unless --force is given, and warns after the change. The all-zero "
       "identifier is refused."},
      {{"DISK", false, "the disk, or a \".ktl\" link to it", Completes::kDisk},
       {"ID", true, "the new identifier (default: a random one)", Completes::kNothing}},
      {{"--force", nullptr,
        "change it even when disks in the same folder record it as their parent's"}},
      {"ktvhd set-id /srv/vm/copy.vhd",
       "ktvhd set-id /srv/vm/copy.vhd 6B29FC40-CA47-1067-B31D-00DD010662DA"},
      {"disk: the path given", "old_identifier: the identifier before, or null when unreadable",
       "identifier: the identifier now"},
  });

  // The bars in the usage mark choices that exclude each other: --children gives clients their own
  // disks by export name, while --export-name fixes the one name a single disk answers to. With
  // --children /srv/vm/desks the name vm1 means /srv/vm/desks/vm1.vhd; as a name cannot hold a
  // slash, that path stays in the folder. --fork returns only once connections are accepted, so a
  // script can connect as soon as the command is back. In the option entries nullptr stands for
  // the short name and holds the place before the completion kind.
  commands.push_back(CommandDefinition{
      "serve",
      RunServe,
      {"DISK [--children DIR | --export-name NAME] [--read-only] "
       "[--socket PATH | --listen ADDRESS:PORT] [--tls DIR] [--fork] [--pid-file FILE]"},
      "serve a disk over NBD until interrupted",
      {"Runs nbdkit with the ktvhd plugin in the foreground and prints the URI clients connect "
       "with (nbdinfo, nbdcopy, qemu-img, qemu-io, fio's nbd engine). Reads go through the "
       "disk's chain; writes go into DISK itself, unless --read-only. While it is served for "
       "writing the disk cannot be attached, merged or compacted.",
       "With --children, DISK is a read-only base shared by every client, and the export name "
       "a client asks for names its own differencing child DIR/NAME.vhd, created on first "
       "connect and kept afterwards. Names are letters, digits, '-', '_' and '.', not "
       "starting with '.'; a child has one writer at a time.",
       "It listens on a Unix socket (by default a new one in the temporary folder); on TCP "
       "only with --listen. A socket file at --socket that nobody listens on (left by a "
       "server that was killed) is removed first; one a server listens on is refused, and "
       "anything else there is left alone. Ctrl-C (SIGINT, SIGTERM or SIGHUP) stops it: "
       "nbdkit closes every connection and every disk's metadata is committed; a server that "
       "has not stopped 30 s later is killed. If nbdkit ends any other way (it failed or was "
       "killed), serve says how and exits with status 1. Needs nbdkit (Linux).",
       "As with qemu-nbd: --export-name NAME serves the single disk as the export NAME, the "
       "only name a client may ask for (without it a client gets the disk whatever name it "
       "asks for). --pid-file FILE writes the serving process's id to FILE once it accepts "
       "connections, and removes it when it stops. --fork returns as soon as the socket "
       "accepts connections, having printed the URI, and leaves the server running in the "
       "background, its standard streams on /dev/null, until it is sent SIGTERM "
       "(`kill $(cat FILE)` with --pid-file); when it "
       "cannot serve, the error is said and the exit status is 1, as without --fork."},
      {{"DISK", false, "the disk to serve, or with --children the base", Completes::kDisk}},
      {{"--children", "DIR", "serve each export name as its own child DIR/NAME.vhd", nullptr,
        Completes::kFolder},
       {"--read-only", nullptr, "serve without writing"},
       {"--socket", "PATH", "the Unix socket to listen on", nullptr, Completes::kFile},
       {"--listen", "ADDRESS:PORT", "listen on TCP instead ([ADDRESS]:PORT for IPv6)"},
       {"--tls", "DIR", "require TLS, with nbdkit's certificates folder DIR", nullptr,
        Completes::kFolder},
       {"--export-name", "NAME", "the export name clients must ask for (a single disk)"},
       {"--fork", nullptr, "return once serving, leaving the server in the background"},
       {"--pid-file", "FILE", "write the serving process's id to FILE", nullptr, Completes::kFile}},
      {"ktvhd serve /srv/vm/child.vhd", "ktvhd serve /srv/vm/base.vhd --children /srv/vm/desks",
       "ktvhd serve /srv/vm/base.vhd --read-only --listen 127.0.0.1:10809 --json",
       "ktvhd serve /srv/vm/vm1.vhd --export-name vm1 --fork --pid-file /run/vm1.pid"},
      {"disk: the path given", "uri: what clients connect to (NAME: the export name)",
       "socket: the Unix socket, or null", "children: the children's folder, or null",
       "export_name: the export name clients must ask for, or null", "read_only: true or false",
       "tls: true or false"},
  });

  // depth and offset have to be read together: depth picks the file in levels, with 0 for DISK,
  // and offset is a place in that file, while start counts on the virtual disk. A zero run has
  // neither offset nor file, and its depth is the bottom level, so depth alone does not show that
  // a level stores anything. As zero runs are listed too, the lengths add up to virtual_size.
  commands.push_back(CommandDefinition{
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
  });

  // The only entry with an exit_status text: 4 means a disk found damaged, 1 one that could not be
  // checked, so a script must not treat every non-zero status alike. --progress is written out
  // here instead of taking kProgressOption, as its help adds the tie to --deep; the names have to
  // stay the same. A level lists 8 findings of a kind singly: 20 alike give nine entries, the last
  // with count 12, so the number of entries is not the number of faults.
  commands.push_back(CommandDefinition{
      "check",
      RunCheck,
      {"DISK [--deep [-p]]"},
      "check the structure of a disk and of every disk below it",
      {"Reads each level of the chain as it is on disk, without trusting any structure "
       "before checking it: both footer copies (valid and identical), checksums, format "
       "versions, data offsets, the dynamic header, the block table's size against the disk "
       "size, every table entry (inside the file, clear of the header, the table, the "
       "locators and every other block), the parent locators, and the parent: present, with "
       "the identifier and size the child records.",
       "With --deep it also reads every allocated block, reports present sectors of a "
       "differencing disk that all read as zeros (they hide the parent's data) and counts "
       "the blocks that read as zeros: the bytes compaction could give back.",
       "Each finding gives the level, the offset in that level's file, what is wrong, and "
       "whether a repair could mend it from what the file still holds. The exit status tells "
       "a disk found damaged from one that could not be checked (see below).",
       kProgressNote},
      {{"DISK", false, "the disk, or a \".ktl\" link to it", Completes::kDisk}},
      {{"--deep", nullptr, "also read every allocated block"},
       kForceShareOption,
       {"--progress", nullptr,
        "with --deep: show the progress of the block reads on standard error", "-p"}},
      {"ktvhd check /srv/vm/child.vhd", "ktvhd check /srv/vm/base.vhd --deep --json"},
      {"disk: the disk's file", "deep: whether --deep was given",
       "clean: true when no error was found (as \"ok\")",
       "levels: per level: path, type, file_size, virtual_size, block_size, "
       "allocated_blocks; with --deep also zero_blocks and reclaimable_bytes",
       "findings: per finding: level, path, offset, severity (\"error\" or \"warning\"), "
       "kind, message, count, repairable, salvageable; a level lists the first 8 findings "
       "of a kind one by one, then one with the count of the rest"},
      "0 when the chain was checked and no error was found (warnings alone are no error); "
      "1 when it could not be checked: the file is missing or cannot be read, holds another "
      "image format, or is not a VHD at all (no VHD footer at its end or at its start); 2 for "
      "bad usage; 4 when it was checked and errors were found, in DISK or in a disk below it "
      "(a missing parent among them). qemu-img check says 1 and 2 for the first and the last; "
      "2 is every ktvhd command's usage error, and 3, which qemu-img gives for leaked "
      "clusters alone, is left unused so that a script reading it that way never takes a "
      "damaged VHD for a sound one.",
  });

  // The order of writes is what makes --undo possible: the old bytes and the length are synced to
  // DISK.repair-undo before the first write to DISK. A second repair is refused while that file
  // exists, since replacing it would lose the first repair's old bytes. --undo has a usage line of
  // its own and a JSON document with other members, which the last JSON line describes. undo_file
  // is null for a dry run and also when there was nothing to do; dry_run tells the two apart.
  commands.push_back(CommandDefinition{
      "repair",
      RunRepair,
      {"DISK [--dry-run] [--salvage]", "DISK --undo"},
      "mend what check finds repairable in a disk's file, or undo that",
      {"Mends the faults of DISK's own file that \"ktvhd check\" marks repairable, and only "
       "those: each can be mended with certainty from what the file still holds (see \"Repair "
       "rules\" in the manual). It never invents data: a block cut off by a truncation is "
       "cleared, so its range reads as zeros or as the parent, and never rebuilt. Each action "
       "printed gives the offset and length it writes, what it writes and why; the findings "
       "that remain follow. Parents are checked but never written.",
       "Before it writes anything, every range it overwrites and the file's length are saved "
       "to DISK.repair-undo, which is complete and synced before the first byte of DISK "
       "changes. --undo puts those bytes and the length back, once it has made sure DISK "
       "still holds what the repair wrote (or what it found), and removes the undo file. A "
       "repair while an undo file exists is refused: undo first, or remove the file to keep "
       "the repair. If a repair is interrupted (a crash, a full disk), --undo restores the "
       "disk as it was.",
       "--salvage mends also what cannot be right (see \"Salvage\" in the manual): it clears "
       "table entries whose blocks cannot be where they point, and lists each virtual range "
       "given up; the undo file puts them back as with any repair. Without it, a repair that "
       "finds such damage lists what a salvage would write and give up.",
       "--dry-run plans the same repair and prints the same report without writing anything. "
       "The disk must not be in use: like merge and compact, repair refuses a disk that is "
       "attached or open for writing elsewhere. The exit status is 0 when no error remains "
       "afterwards (or there was nothing to do), 1 when something remains that repair cannot "
       "mend or the repair failed."},
      {{"DISK", false, "the disk, or a \".ktl\" link to it", Completes::kDisk}},
      {{"--dry-run", nullptr, "plan and report, write nothing"},
       {"--salvage", nullptr, "also clear what cannot be right, listing what is given up"},
       {"--undo", nullptr, "put back what the last repair of DISK overwrote"}},
      {"ktvhd repair /srv/vm/base.vhd --dry-run", "ktvhd repair /srv/vm/base.vhd",
       "ktvhd repair /srv/vm/base.vhd --undo", "ktvhd repair /srv/vm/child.vhd --json"},
      {"disk: the disk's file", "dry_run: whether --dry-run was given",
       "clean: true when no error remains (as \"ok\")",
       "undo_file: the undo file written, or null (dry run, nothing to do)",
       "file_size_before, file_size_after: the file's length before and after",
       "findings_before: the check's findings before, as \"ktvhd check --json\" gives them",
       "actions: per action: offset, length, kind, message, and for a cleared entry "
       "given_up_offset, given_up_length and reads_as (\"zeros\" or \"parent\")",
       "salvage_would: without --salvage, the actions a salvage would add, as actions",
       "remaining: the check's findings afterwards",
       "with --undo instead: disk, undo (true), undo_file, ranges_restored, file_size_before, "
       "file_size_after"},
  });

  // For the three kChoices options the value name is also data: ChoiceWords turns "vhd|raw" into
  // the words "vhd raw", so the bars may separate only words the command accepts. --source-format
  // has the short name -f; its case pattern is "--source-format|-f" and both names go into valued.
  // The block size limits repeat those of create and have to change with them. Because of the
  // rename at the end, a leftover DST.converting marks a run that was cut off, while DST itself is
  // whole.
  commands.push_back(CommandDefinition{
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
  });

  // The 100M example can be followed by hand: 104857600 bytes are 204800 sectors. With 12 heads
  // and 17 sectors per track a cylinder has 204 sectors, so 1003 cylinders give 204612, too few,
  // and 1004 give 204816 sectors, or 104865792 bytes. The 127.5 GiB mark fits the largest
  // geometry, 65535 x 16 x 255 sectors, which lies just under it. After such rounding new_size is
  // larger than requested_size, so a script has to go by new_size.
  commands.push_back(CommandDefinition{
      "resize",
      RunResize,
      {"DISK SIZE [--exact-size] [--force] [-p]", "DISK +SIZE|-SIZE [--exact-size] [--force] [-p]"},
      "grow or shrink a fixed or dynamic disk",
      {"Gives DISK the virtual size SIZE: whole sectors (a multiple of 512 bytes) from 3 MiB to "
       "2040 GiB, written as for create (64M, 20G, 3145728B, or a bare number of mebibytes). "
       "+SIZE grows the disk by SIZE, -SIZE shrinks it by SIZE, as qemu-img resize takes them. "
       "Growing adds space that reads as zeros. A dynamic disk whose block table has no room "
       "for the entries of the new size first moves the blocks that lie where the longer table "
       "goes to the end of the file.",
       "Shrinking cuts off only space that reads as zeros: when a sector past the new end "
       "holds data, nothing changes and the error names the first such offset. Blocks of a "
       "dynamic disk that lie wholly past the new end are released (\"ktvhd compact\" then "
       "gives their space back).",
       "A differencing disk has its parent's size and is refused; so is a disk that is "
       "attached or open elsewhere. Disks in the same folder that record DISK as their parent "
       "would no longer open after a resize: resize refuses unless --force is given, and warns "
       "after the change. Every step is ordered so that a crash leaves the disk with its old "
       "size or its new one, its data as before, but for one sector of a fixed disk, whose "
       "footer moves in two writes: a crash inside a grow leaves the old footer's 512 bytes at "
       "the old size's offset, in the new space that otherwise reads as zeros; a crash inside "
       "a shrink leaves the new footer's bytes at the new size's offset, in the space that was "
       "to be cut off (a shrink to that size again takes them for its own). The footer's "
       "current size and geometry change, and so does its original size, which libvhdi's "
       "vhdiinfo shows as the size.",
       "Readers of some disks take the size from the geometry (cylinders, heads and sectors "
       "per track), which expresses only whole cylinders: qemu does for every creator but "
       "Windows' \"win \" (which ktvhd writes), \"qem2\", \"d2v \", \"tap\" and \"CTXS\", so for "
       "a disk qemu-img created (\"qemu\") and Virtual PC's (\"vpc \"); Virtual PC itself does. "
       "For such a disk the size goes up to the next one the geometry expresses (100M becomes "
       "104865792 bytes), so that every reader sees at least the size asked for and a GPT's "
       "backup header in the last sectors stays in sight; the output says so. --exact-size "
       "keeps the size asked for, which those readers then see rounded down. Disks over "
       "127.5 GiB need no rounding: their geometry is the largest, and the readers take the "
       "size field.",
       kProgressNote},
      {{"DISK", false, "the fixed or dynamic disk, or a \".ktl\" link to it", Completes::kDisk},
       {"SIZE", false,
        "the new size, 3M to 2040G, a multiple of 512 bytes; +SIZE or -SIZE: the change",
        Completes::kNothing}},
      {{"--exact-size", nullptr,
        "keep SIZE exactly, even where readers take the size from the geometry"},
       {"--force", nullptr,
        "resize even when disks in the same folder record DISK as their parent"},
       kProgressOption},
      {"ktvhd resize /srv/vm/base.vhd 40G", "ktvhd resize /srv/vm/base.vhd +10G",
       "ktvhd resize /srv/vm/fixed.vhd 8G --json"},
      {"disk: the disk's file", "type: \"fixed\" or \"dynamic\"",
       "old_size, new_size: the virtual size before and after, in bytes",
       "requested_size: the size asked for (new_size is larger when rounded up for the "
       "geometry)",
       "moved_blocks: blocks moved to make room for a longer block table",
       "released_blocks: blocks of zeros past a new, smaller end whose entries were cleared",
       "file_size_before, file_size_after: the file's size"},
  });

  // The brackets in the usage and the true in the FOLDER entry have to agree: ManualPage prints
  // the first as it stands and makes "(optional)" from the second. A skipped step is no failure
  // and does not set the exit status to 1, so a script that depends on the attach step has to look
  // at its status. Errors sit inside the failed step, the exception that kJsonNote mentions.
  commands.push_back(CommandDefinition{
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
  });

  // With the last list empty, --json is left out of this command's man page part and of its
  // completion. Completes::kCommand makes "ktvhd help m" offer merge and map, from the names
  // BashCompletion puts into the script. A new entry in this table shows up in the man page and
  // the completion without a change here, but docs/ktvhd.md is a file and has to be written again,
  // as the second example does.
  commands.push_back(CommandDefinition{
      "help",
      RunHelp,
      {"[COMMAND]", "--markdown", "--man", "--completion"},
      "show the help of a command, or the whole manual",
      {"Without COMMAND, lists the commands; with it, shows that command's help, as "
       "\"ktvhd COMMAND --help\" does. With --markdown, prints the whole manual as Markdown: "
       "docs/ktvhd.md is written this way. With --man, prints the same manual as a man page "
       "(roff), installed as ktvhd(1); with --completion, the bash completion script that is "
       "installed for ktvhd."},
      {{"COMMAND", true, "the command to explain", Completes::kCommand}},
      {{"--markdown", nullptr, "print the whole manual as Markdown"},
       {"--man", nullptr, "print the whole manual as a man page"},
       {"--completion", nullptr, "print the bash completion script"}},
      {"ktvhd help merge", "ktvhd help --markdown > docs/ktvhd.md", "ktvhd help --man | man -l -"},
      {},
  });

  return commands;
}

}  // namespace

// The table is const and lives until the program ends, so callers may keep the reference or a
// pointer to an element, as FindCommand's callers do.
const std::vector<CommandDefinition>& AllCommands() {
  // Built on the first call, and only once even when several threads make that call together, as
  // the language guarantees for a local static.
  static const std::vector<CommandDefinition> commands = BuildCommands();
  return commands;
}

// Returns null when no command has exactly that name, so a caller has to test the result. Case
// counts and abbreviations are not taken: "Merge" and "mer" find nothing. Of two entries with one
// name the first would win.
const CommandDefinition* FindCommand(std::string_view name) {
  for (const CommandDefinition& command : AllCommands()) {
    // The comparison is by content, and name need not end in a null character. The address is that
    // of the table's own element because the loop variable is a reference; with a copy it would
    // point to a local that is gone after the return.
    if (name == command.name) return &command;
  }
  return nullptr;
}

}  // namespace ktvhd_tool
