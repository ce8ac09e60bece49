// Sizes shared by the text-file and link routines.
#pragma once

#include <stdint.h>

namespace ktvhd {

// The longest path, and so the longest link text, in characters (the
// platform's classic 260 minus the terminator).
constexpr int32_t kLongestLinkText = 259;
// Cat reads at most this many bytes (260 wide characters) in one read.
constexpr uint32_t kTextWindowBytes = 520;
// Local text and path buffers, in characters: room for a full window, its
// terminator and a margin.
constexpr int kLinkBufferChars = 264;
// A full path buffer, in characters, terminator included.
constexpr int kPathBufferChars = 260;

}  // namespace ktvhd
