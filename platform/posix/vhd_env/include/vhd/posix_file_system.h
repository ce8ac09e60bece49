// The POSIX implementation of the engine's file interface.
#pragma once

#include "vhd/file.h"

namespace vhd {

// File::SetLock claims the file's share mode (platform/posix/base's
// share_mode.h and lock_offsets.h) on the descriptor's open file
// description, the one system CreateFileW's opens and qemu's tools take
// part in too.

// Takes over an open descriptor (closed with the file). The share-mode
// claim is whatever the descriptor's open file description already holds.
std::unique_ptr<File> AdoptDescriptor(int fd);

// The process's POSIX file system (DefaultEnv() is its files).
FileSystem& DefaultFileSystem();

}  // namespace vhd
