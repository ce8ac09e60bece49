// The texts and options the commands share: the overview's paragraphs and
// the notes every command's help and the manual end with, and the options
// several commands take (-p, -U) with the note that explains -p.
#include "cli/command_definitions.h"

namespace ktvhd_tool {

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

// The figures repeat kPlainLineStep and kPlainLineInterval in progress_line.cc, and the sample has
// the layout of ProgressText, where the percent is padded to three places (hence two spaces before
// 45%). Change them together. The closing 100 % line comes from ProgressLine::Complete, since
// Update draws nothing at 100.
const char* const kProgressNote =
    "With -p the progress goes to standard error: the percent done, the bytes done and in all, "
    "and the rate, as in \"merge:  45% 115.2 MiB / 256.0 MiB, 80.4 MiB/s\". On a terminal one "
    "line is redrawn in place; otherwise a line is written every 5 % (or after 10 s without "
    "one), the last at 100 % when the work succeeded. Standard output and --json are unchanged.";

// A const at namespace scope is private to its source file by default; the extern declaration in
// command_definitions.h is what lets other files link to this text and the ones below.
const char* const kToolTitle = "ktvhd - VHD virtual disk files and the link files that name them";

// One element is one paragraph. Adjacent literals join with nothing between them, so each piece
// needs its own space at the break, and a lost comma would silently merge two paragraphs. Unlike
// the plain pointers here, the vector is filled at run time during startup, so the initialiser of
// a global in another source file must not count on it being ready.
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

// Describes what ParsedArguments::quiet and verbose select. Results can stay apart from the
// library's lines because Console writes them to the stream set by SendResultsTo, the tool's own
// copy of standard output.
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

// The numbers are those of kExitSuccess, kExitFailed and kExitUsage in command_context.h, written
// out by hand, so a change there must be made here too. A command with further statuses describes
// them in its definition's exit_status.
const char* const kExitStatusNote =
    "0 when the command did its job, 1 when the operation failed, 2 for bad usage (an "
    "unknown command or option, a missing or extra argument, a malformed number or "
    "identifier). check has statuses of its own: see its help.";

// The member names follow ResultJson, FailureJson and ReportUsageError, and scripts may depend on
// them. The doubled backslash before ufffd puts the six characters of the escape in the text; with
// a single one the compiler would insert the replacement character itself. JsonQuote writes that
// escape once per bad byte, so two stray bytes show as two escapes.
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

// Console keeps a separate colour flag for each stream, so results sent to a file can be plain
// while errors on a terminal are coloured.
const char* const kColourNote =
    "Output is plain text. Colour is used only on a terminal, and never when the "
    "environment variable `NO_COLOR` is set or `TERM` is `dumb`.";

// The sample is put together as FailureText does it: action "read the identifier of", then the
// path, the call KTVHD_GetGUID, and code 2 with its name and meaning from the error table. A
// Failure that carries a cause shows that in place of the general meaning.
const char* const kErrorMessageNote =
    "An error message names the command, the operation, the path, the platform's error "
    "number and what it means, for example: \"ktvhd info: cannot read the identifier of "
    "/srv/vm/base.vhd: KTVHD_GetGUID failed with error 2 (ERROR_FILE_NOT_FOUND): the file "
    "does not exist\".";



}  // namespace ktvhd_tool
