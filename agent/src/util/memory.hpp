#pragma once
// Handing freed memory back to the system. The allocator keeps what a burst of large messages
// used (its threshold for separate mappings grows with the blocks it frees), so without this a
// few 10 MB service messages would leave the agent hundreds of MB larger for good.

namespace zr {

// Fixes the allocator's thresholds, once, before the threads start: blocks from
// LARGE_BLOCK_BYTES up get mappings of their own, given back when freed, and a thread's heap
// keeps at most RETAINED_TOP_BYTES free at its end. By default both thresholds grow with each
// large block freed (up to 32 and 64 MiB), after which every thread's heap keeps tens of MB.
void bound_retained_memory();
inline constexpr int LARGE_BLOCK_BYTES = 4 * 1024 * 1024;  // above any video frame a slot reuses
inline constexpr int RETAINED_TOP_BYTES = 1024 * 1024;

// A large buffer was (or is about to be) let go: once no other has come for a moment, the
// allocator's free memory is returned to the system, on the blocking pool. Cheap to call often;
// does nothing without a runtime.
void return_freed_memory_soon();

}  // namespace zr
