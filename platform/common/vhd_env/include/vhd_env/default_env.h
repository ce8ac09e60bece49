// The platform's engine environment, declared once for both faces
// (platform/posix/vhd_env and platform/windows/vhd_env each implement it).
#pragma once

#include "vhd/env.h"
#include "vhd/file.h"

namespace vhd_env {

// The process's environment: DefaultFileSystem()'s files, the system clock
// and the system's random source. Lives as long as the process.
vhd::Env& DefaultEnv();

// The process's file system (DefaultEnv() is its files). Paths are UTF-8;
// on Windows either separator is taken.
//
// File::SetLock claims the file's share mode as the platform's other
// openers see it. On POSIX that is the share-mode claim of
// platform/posix/base (share_mode.h, lock_offsets.h) on the descriptor's
// open file description, the one system CreateFileW's opens and qemu's
// tools take part in too. On Windows it is the open's share mode, as
// CreateFileW sets it for every other opener, the platform's virtual disk
// service included: a writer (kExclusive) shares read only, so no other
// writer and no deleter gets in; a reader (kShared) shares read and delete
// and so keeps writers out; kNone shares everything. The handle is reopened
// with the new share mode.
vhd::FileSystem& DefaultFileSystem();

}  // namespace vhd_env
