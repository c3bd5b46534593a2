#pragma once

#include "Velmora/Diff/DiffSupport.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace velmora::diff::test {

// Sequences of single letters: "abc" is [a, b, c].
inline std::vector<char> seq(const std::string& letters)
{
    return { letters.begin(), letters.end() };
}

inline std::string text(const std::vector<char>& s)
{
    return { s.begin(), s.end() };
}

// Length of a longest common subsequence, by the textbook table (tests only, small inputs).
inline std::int64_t lcsLength(const std::vector<char>& a, const std::vector<char>& b)
{
    // One block for the whole table: the random tests call this thousands of times, and every
    // allocation is slow under the sanitizers.
    const std::size_t width = b.size() + 1;
    std::vector<std::int64_t> t((a.size() + 1) * width, 0);
    const auto at = [&](std::size_t i, std::size_t j) -> std::int64_t& { return t[i * width + j]; };
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j)
            at(i, j) = a[i - 1] == b[j - 1] ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
    return at(a.size(), b.size());
}

// Random pairs over a small alphabet, so that equal elements, repeats and ties are common.
struct RandomPairs {
    std::mt19937 rng;
    explicit RandomPairs(unsigned seed)
        : rng(seed)
    {
    }
    std::vector<char> next(std::size_t maxLength, int alphabet)
    {
        std::uniform_int_distribution<std::size_t> len(0, maxLength);
        std::uniform_int_distribution<int> letter(0, alphabet - 1);
        std::vector<char> s(len(rng));
        for (char& c : s)
            c = static_cast<char>('a' + letter(rng));
        return s;
    }
};

} // namespace velmora::diff::test
