// A disk stored as a VHD chain, through the engine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "disk_backend.h"
#include "win32/types.h"

namespace attach {

// fds are the levels' files as the attacher opened them (and locked them),
// the disk's own first; paths their real paths. The backend uses duplicates
// of them and never takes locks of its own.
std::unique_ptr<DiskBackend> MakeVhdBackend(const std::vector<int>& fds,
                                            const std::vector<std::string>& paths, bool read_only,
                                            DWORD* error);

}  // namespace attach
