// The few operating-system services the tool needs besides the library:
// terminals, the current folder, temporary folders, file sizes, random
// bytes, and whether disks can be attached here. Paths are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ktvhd_tool {

enum class Stream { kOutput, kError };

// True when the stream is a terminal and the environment does not ask for
// plain text (NO_COLOR set, or TERM=dumb).
bool ColourWanted(Stream stream);

// True when the stream is a terminal.
bool IsTerminal(Stream stream);

// Where the library's diagnostic lines go while a command runs.
enum class DiagnosticLines {
  kShown,   // to standard error (--verbose)
  kHidden,  // nowhere (--quiet)
  kHeld,    // kept back, for standard error if the command fails
};

// Standard output carries the tool's results only. The library writes its
// diagnostic lines to the C library's standard output, so that is pointed
// elsewhere for the rest of the run (as lines says), and the results go to
// the returned stream, a copy of the original standard output. Returns
// stdout itself when no copy can be made. Held lines go to a temporary file
// (if none can be made, they are shown).
FILE* SeparateResultsFromDiagnostics(DiagnosticLines lines);

// The held lines so far onto standard error, in their order, and every
// line from now on straight there: a command that fails shows what the
// library said before its own message. Does nothing when none are held.
void ShowHeldDiagnostics();

// While one lives, the library's diagnostic lines go nowhere: for the
// queries the tool makes on its own account, to explain a failure, whose
// lines would only repeat what the tool says.
class LibraryLinesMuted {
 public:
  LibraryLinesMuted();
  ~LibraryLinesMuted();
  LibraryLinesMuted(const LibraryLinesMuted&) = delete;
  LibraryLinesMuted& operator=(const LibraryLinesMuted&) = delete;

 private:
  int saved_output_;  // a copy of where the lines went before; -1: unchanged
};

// The path made absolute against the current folder, with "." and ".."
// components and repeated separators folded lexically (links are not
// followed, as the library does not follow them either).
std::string AbsolutePath(const std::string& path);

// Whether c separates the components of a path on this system.
bool IsPathSeparator(char c);

// folder + separator + name.
std::string JoinPath(const std::string& folder, const std::string& name);

// A new, empty folder named prefix + a unique suffix in the system's
// temporary folder. On failure *error says why.
bool MakeTemporaryFolder(const std::string& prefix, std::string* folder, std::string* error);

// Creates the folder if it does not exist yet; true when it exists afterwards.
bool EnsureFolder(const std::string& folder, std::string* error);

// The names in a folder (no "." or ".."); false when it cannot be read.
bool ListFolder(const std::string& folder, std::vector<std::string>* names);

// The folder part of a path ("." when there is none).
std::string FolderOf(const std::string& path);

// False when the file cannot be examined.
bool FileSize(const std::string& path, uint64_t* size);
// The bytes the host file system has allocated for path (a sparse file's
// are fewer than its size): qemu-img's "disk size".
bool AllocatedOnHost(const std::string& path, uint64_t* bytes);

// "2026-12-23T18:51:57Z" for seconds since the epoch; empty when the
// system cannot convert it.
std::string UtcTimeText(int64_t seconds);

// The path of the running program; empty when the system does not say.
std::string ExecutablePath();

// Cryptographically random bytes; false when the system cannot supply them.
bool RandomBytes(void* buffer, size_t count);

// True when this process can attach a disk as a block device; otherwise
// *why_not says what is missing, in words.
bool AttachmentPossible(std::string* why_not);

// Reads up to count bytes at offset of a file or device into data; *got is
// how many there were (fewer at the end). False when it cannot be read.
bool ReadAt(const std::string& path, uint64_t offset, void* data, size_t count, size_t* got);

// Writes count bytes at offset of a device (or file) and flushes them to it.
bool WriteAt(const std::string& path, uint64_t offset, const void* data, size_t count,
             std::string* error);

}  // namespace ktvhd_tool
