// The POSIX implementation of the engine's file interface.
#pragma once

#include "vhd/file.h"

namespace vhd {

// Byte of the cross-process image lock: an OFD lock (fcntl F_OFD_SETLK),
// which belongs to the open file description, so that two opens in one
// process conflict like two processes do, and a descriptor inherited by a
// child process keeps the lock alive. It sits far beyond any image content
// and below the range the base library reserves for share-mode locks
// (ktplat::kShareLockBase, 0x7FFFFFFF00000000).
constexpr int64_t kImageLockOffset = 0x7FFFFFFE00000000LL;

// Takes over an open descriptor (closed with the file). The lock state is
// whatever the descriptor's open file description already holds.
std::unique_ptr<File> AdoptDescriptor(int fd);

// The process's POSIX file system (DefaultEnv() is its files).
FileSystem& DefaultFileSystem();

}  // namespace vhd
