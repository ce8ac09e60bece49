// The engine's environment on Windows: DefaultFileSystem()'s files over the
// Win32 file API, the system clock and the system's random source.
#pragma once

#include "vhd/env.h"

namespace vhd {

// The process's environment; lives as long as the process.
Env& DefaultEnv();

// The process's Win32 file system (DefaultEnv() is its files). Paths are
// UTF-8; either separator is taken.
//
// File::SetLock is the open's share mode, as CreateFileW sets it for every
// other opener, the platform's virtual disk service included: a writer
// (kExclusive) shares read only, so no other writer and no deleter gets in;
// a reader (kShared) shares read and delete and so keeps writers out;
// kNone shares everything. The handle is reopened with the new share mode.
FileSystem& DefaultFileSystem();

}  // namespace vhd
