// A check a test leaves out for want of something the machine lacks (a tool
// used as an independent reader, say): the test still runs its other
// checks, and then ends as skipped, with the reason, instead of passing as
// if it had checked everything. The summary lists it like any skip, and CI,
// whose machine lacks none of these, fails on it.
//
//   if (!HaveTool("qemu-img")) {
//     KTVHD_LEFT_OUT(kNeedsTool << "qemu-img is not installed: not compared");
//   } else {
//     ... the comparison ...
//   }
//
// The message starts with its reason's name, as every skip message does
// (ktvhd_test/environment.h). Unlike GTEST_SKIP() itself, this does not return.
#pragma once

#include <gtest/gtest.h>

#include "ktvhd_test/environment.h"

#define KTVHD_LEFT_OUT(message) [&] { GTEST_SKIP() << message; }()
