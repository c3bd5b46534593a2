#include "Platform/Foundation/Memory.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

using namespace velmora::foundation;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Takes a block of `size` bytes, writes all of it and frees it again.
void useAndFree(std::size_t size)
{
    auto* block = static_cast<char*>(std::malloc(size));
    ASSERT_NE(block, nullptr);
    std::memset(block, 'x', size);
    // The block is used: the compiler must not leave out the pair of calls.
    asm volatile("" : : "r"(block) : "memory");
    std::free(block);
}

// The bytes the allocator's heaps hold free, every thread's arena included.
std::size_t heldFree()
{
    return mallinfo2().fordblks;
}

// As in a session of long answers: the store's write frees a block of a long answer's size (SQLite's
// record of it), then the next answer's text grows and is freed in turn. What the blocks leave held in
// the heaps is memory the program keeps for nothing.
TEST(Memory, LargeBlocksFreedAfterALargerOneGoBackToTheSystem)
{
    ASSERT_EQ(keepLargeBlocksOutOfTheHeaps(), LargeBlocks::Mapped) << "glibc refused the thresholds";
    struct Case {
        const char* where;
        bool onAnotherThread;
    };
    const Case cases[] = { { "the main thread", false }, { "another thread (its own arena)", true } };
    for (const Case& c : cases) {
        std::size_t before = 0;
        std::size_t after = 0;
        const std::function<void()> session = [&] {
            before = heldFree();
            useAndFree(24 * kMiB);
            useAndFree(8 * kMiB);
            after = heldFree();
        };
        if (c.onAnotherThread)
            std::thread(session).join();
        else
            session();
        EXPECT_LT(after > before ? after - before : 0, kMiB)
            << "blocks of 24 and then 8 MiB freed on " << c.where << ": the heaps keep "
            << (after - before) / kMiB << " MiB more free than before";
    }
}

} // namespace
