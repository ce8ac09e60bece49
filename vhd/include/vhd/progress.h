// How far a long engine operation has come (merge, compaction, conversion,
// the deep check), and a way to ask it to stop.
#pragma once

#include <cstdint>
#include <functional>

namespace vhd {

// Called on the operation's own thread, between its steps, with the bytes
// done so far and the bytes the whole operation handles. Neither value
// goes down and done never passes total; total is fixed before the first
// call. A successful operation ends with a call where done == total (also
// when total is 0). What one byte is depends on the operation and is said
// where the operation takes the callback.
//
// Returning false asks the operation to stop: it stops at its next step
// boundary, where the files are in a state a crash there would leave too,
// and returns kOperationAborted. The callback must not call into the
// chain the operation works on.
using ProgressCallback = std::function<bool(uint64_t done_bytes, uint64_t total_bytes)>;

}  // namespace vhd
