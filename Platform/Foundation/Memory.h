#pragma once

#include <cstddef>

namespace velmora::foundation {

// Hands the allocator's free pages back to the system. Memory a thread frees stays with that thread's
// arena for later use; after a one-off load whose scratch memory (a file's bytes, growing buffers)
// was freed, those pages still count as the process's own until handed back. Walks every arena, so
// it takes a few milliseconds: call it after such loads, not in a loop.
void returnFreeMemory();

// Blocks larger than this are mapped on their own once keepLargeBlocksOutOfTheHeaps() ran. What comes
// and goes with every piece of a streamed answer (a network read, a slice of a token count) stays
// below it, so that it is reused from the heaps rather than faulted in afresh for each piece.
inline constexpr std::size_t kMappedBlockSize = 1024 * 1024;

// Where the process's large blocks go.
enum class LargeBlocks {
    AllocatorsOwn, // where the allocator's own thresholds put them (keepLargeBlocksOutOfTheHeaps did not run)
    Mapped, // each block over kMappedBlockSize is mapped on its own
    Ignored, // the allocator ignores thresholds: one that replaces glibc's, a sanitizer's
};

// From the call on, every block over kMappedBlockSize (a long answer's text, its converted and stored
// forms) is mapped on its own and goes back to the system when freed, whichever thread frees it.
// Left to itself glibc raises that size to the largest such block freed so far, up to 32 MiB, and
// lets its heaps keep twice as much free: once the store has written a 30 MiB answer (SQLite frees a
// record of that size), the next answer's growing text and the buffers of its write came from the
// heaps, which kept their tens of megabytes when they were freed, so each further long answer of a
// session raised the program's peak by more than its own text. Call it first thing in main.
LargeBlocks keepLargeBlocksOutOfTheHeaps();

} // namespace velmora::foundation
