// The kernel's FUSE interface as the server speaks it: the system's uapi
// header, plus what this server needs of the FUSE ring (protocol 7.42) when
// that header predates it. Those definitions follow the kernel's
// include/uapi/linux/fuse.h and Documentation/filesystems/fuse-io-uring.rst;
// the layouts are the kernel's ABI, so they are checked by size below.
#pragma once

#include <linux/fuse.h>

#include <cstdint>

#ifndef FUSE_INIT_EXT
#error "the system's <linux/fuse.h> predates protocol 7.36 (FUSE_INIT_EXT)"
#endif

#if FUSE_KERNEL_MINOR_VERSION < 42

// Bit 9 of fuse_init_in/out.flags2: the server serves requests through
// io_uring commands on the /dev/fuse descriptor.
#define FUSE_OVER_IO_URING (1ULL << 41)

#define FUSE_URING_IN_OUT_HEADER_SZ 128
#define FUSE_URING_OP_IN_OUT_SZ 128

// The entry's own part of the header buffer.
struct fuse_uring_ent_in_out {
  uint64_t flags;
  // What the reply's commit names (fuse_uring_cmd_req.commit_id).
  uint64_t commit_id;
  // Bytes of the payload buffer in use: the request's arguments after the
  // first (a write's data), then the reply's arguments.
  uint32_t payload_sz;
  uint32_t padding;
  uint64_t reserved;
};

// The header buffer of one ring entry (the first of its two iovecs).
struct fuse_uring_req_header {
  // fuse_in_header of the request, then fuse_out_header of the reply.
  char in_out[FUSE_URING_IN_OUT_HEADER_SZ];
  // The request's first argument (fuse_read_in, fuse_write_in, ...).
  char op_in[FUSE_URING_OP_IN_OUT_SZ];
  struct fuse_uring_ent_in_out ring_ent_in_out;
};

// io_uring_sqe.cmd_op of an IORING_OP_URING_CMD on /dev/fuse.
enum fuse_uring_cmd {
  FUSE_IO_URING_CMD_INVALID = 0,
  // Hands the kernel an entry (sqe.addr: the two iovecs, sqe.len: 2); it
  // completes when a request has been placed in it.
  FUSE_IO_URING_CMD_REGISTER = 1,
  // Answers the entry's request and hands the entry back for the next.
  FUSE_IO_URING_CMD_COMMIT_AND_FETCH = 2,
};

// The command area of a 128-byte SQE.
struct fuse_uring_cmd_req {
  uint64_t flags;
  uint64_t commit_id;
  uint16_t qid;  // the queue: the CPU whose requests it takes
  uint8_t padding[6];
};

#endif

static_assert(sizeof(fuse_uring_req_header) == 288, "the kernel's ring header layout");
static_assert(sizeof(fuse_uring_cmd_req) <= 80, "fits an SQE128 command area");
static_assert(sizeof(fuse_in_header) == 40 && sizeof(fuse_out_header) == 16,
              "the kernel's request and reply headers");
static_assert(sizeof(fuse_init_out) == 64, "the INIT reply of protocol 7.36 and later");
