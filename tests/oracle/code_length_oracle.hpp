// The cheapest prefix-free code lengths by brute force: every assignment of
// lengths 1 to `limit` that satisfies the Kraft inequality, tried in turn.
// For small alphabets only; the reference that the fast derivations of code
// lengths are checked against.
#ifndef TOLVARIN_TESTS_CODE_LENGTH_ORACLE_HPP
#define TOLVARIN_TESTS_CODE_LENGTH_ORACLE_HPP

#include <cstdint>
#include <limits>
#include <vector>

namespace oracle {

// Least total weight * length over all length vectors with lengths in
// [1, limit] and sum of 2^-length at most 1. weights.size() >= 2, limit < 32.
inline std::uint64_t OptimalCodeCost(const std::vector<std::uint64_t>& weights, unsigned limit) {
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    std::vector<unsigned> lengths(weights.size(), 1);
    const std::uint64_t whole = std::uint64_t{1} << limit;  // Kraft sum 1, in units of 2^-limit
    for (;;) {
        std::uint64_t kraft = 0, cost = 0;
        for (std::size_t i = 0; i < weights.size(); ++i) {
            kraft += std::uint64_t{1} << (limit - lengths[i]);
            cost += weights[i] * lengths[i];
        }
        if (kraft <= whole && cost < best) best = cost;
        std::size_t i = 0;
        while (i < lengths.size() && lengths[i] == limit) lengths[i++] = 1;
        if (i == lengths.size()) return best;
        ++lengths[i];
    }
}

}  // namespace oracle

#endif  // TOLVARIN_TESTS_CODE_LENGTH_ORACLE_HPP
