#pragma once

namespace velmora::foundation {

// Hands the allocator's free pages back to the system. Memory a thread frees stays with that thread's
// arena for later use; after a one-off load whose scratch memory (a file's bytes, growing buffers)
// was freed, those pages still count as the process's own until handed back. Walks every arena, so
// it takes a few milliseconds: call it after such loads, not in a loop.
void returnFreeMemory();

} // namespace velmora::foundation
