#pragma once

#include <cstddef>

namespace velmora::test {

// Counts the allocations of at least `minimumBytes` that the thread which made this counter makes
// while the counter lives: a copy of a long text (a QString detached, trimmed or built again) is one,
// whatever path made it. It reads AddressSanitizer's allocation hooks, which see every malloc and
// realloc (AddressSanitizer never grows a block in place, so a growth counts too); in a build without
// them the counter cannot see anything and `available()` is false.
class LargeAllocations {
public:
    explicit LargeAllocations(std::size_t minimumBytes);
    ~LargeAllocations();
    LargeAllocations(const LargeAllocations&) = delete;
    LargeAllocations& operator=(const LargeAllocations&) = delete;

    static bool available();
    int count() const;
    // The size of the largest one counted.
    std::size_t largest() const;
};

} // namespace velmora::test
