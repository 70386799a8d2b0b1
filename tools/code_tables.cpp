/*
 * Turns byte counts into code lengths, lengths into Huffman codes, and code tables into text or
 * binary form and back. A table is built in steps: CountFrequencies, then HuffmanLengths or, under
 * a length limit, LimitedLengths, then CanonicalCodes. Both parsers finish with FindPrefixPair, so
 * a table they return is prefix-free. They report bad contents as TableError, starting with the
 * given name, while the length and code builders throw std::invalid_argument. No state is kept
 * between calls, and ties are settled by fixed rules, so equal counts give equal codes.
 */
#include "code_tables.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tolvarin::tools {

// Only the low eight bits are shown, always as two digits: 10 gives 0x0A. FormatTextTable relies
// on this fixed width when it cuts off the prefix.
std::string HexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    return text;
}

namespace {

// The byte values that occur, by frequency rising, then by value: the order
// that makes both length algorithms deterministic.
std::vector<std::uint8_t> OccurringByWeight(const Frequencies& frequencies) {
    std::vector<std::uint8_t> values;
    for (unsigned v = 0; v < 256; ++v) {
        if (frequencies[v] != 0) values.push_back(static_cast<std::uint8_t>(v));
    }
    // The comparison looks at frequency alone. The values were collected in rising order, so it is
    // the stable sort that keeps equal frequencies in order of value.
    std::stable_sort(values.begin(), values.end(),
                     [&](std::uint8_t a, std::uint8_t b) { return frequencies[a] < frequencies[b]; });
    return values;
}

}  // namespace

Frequencies CountFrequencies(std::span<const std::uint8_t> data) noexcept {
    Frequencies frequencies{};
    for (const std::uint8_t b : data) ++frequencies[b];
    return frequencies;
}

std::uint64_t TotalBits(const Frequencies& frequencies, const CodeLengths& lengths) noexcept {
    std::uint64_t total = 0;
    // A value that never occurs adds nothing, whatever its length. Frequencies 5, 2 and 1 with
    // lengths 1, 2 and 2 give 5 + 4 + 2 = 11 bits.
    for (unsigned v = 0; v < 256; ++v) total += frequencies[v] * lengths[v];
    return total;
}

// Huffman merging with two queues: the leaves sorted by weight, and the
// merged nodes, which come out in rising weight by construction. On a tie
// the leaf is taken first. Every node's parent is created after it, so depths
// follow in one backward sweep.
CodeLengths HuffmanLengths(const Frequencies& frequencies) {
    CodeLengths lengths{};
    const std::vector<std::uint8_t> values = OccurringByWeight(frequencies);
    const std::size_t n = values.size();
    if (n == 0) return lengths;
    // A lone leaf would be its own root at depth 0, and length 0 means no code, so it is given one
    // bit here.
    if (n == 1) {
        lengths[values[0]] = 1;
        return lengths;
    }
    std::vector<std::uint64_t> weight;
    // n leaves need n - 1 merges, hence 2n - 1 nodes: leaves at 0 to n - 1, merged nodes from n on
    // in order of creation, the root last at 2n - 2.
    std::vector<std::size_t> parent(2 * n - 1, 0);
    weight.reserve(2 * n - 1);
    for (const std::uint8_t v : values) weight.push_back(frequencies[v]);
    std::size_t next_leaf = 0, next_node = n;
    const auto take = [&]() {
        // Merged nodes wait from next_node to the end of `weight`; when that queue is empty the
        // leaf is the only choice. The loop below runs only while two or more nodes are unmerged,
        // so one of the queues can always supply a node.
        if (next_leaf < n && (next_node >= weight.size() || weight[next_leaf] <= weight[next_node])) {
            return next_leaf++;
        }
        return next_node++;
    };
    while (weight.size() < 2 * n - 1) {
        const std::size_t a = take(), b = take();
        // The size before the push is the index that the merged node is about to get, so the
        // parents must be set first. Weights 1, 1, 2, 5 merge into 2, then 4, then 9, which gives
        // lengths 3, 3, 2, 1.
        parent[a] = parent[b] = weight.size();
        weight.push_back(weight[a] + weight[b]);
    }
    std::vector<unsigned> depth(2 * n - 1, 0);
    // The decrement in the condition makes the first index 2n - 3, so the root keeps depth 0 and
    // each parent's depth is final before its children read it.
    for (std::size_t i = 2 * n - 2; i-- > 0;) depth[i] = depth[parent[i]] + 1;
    for (std::size_t i = 0; i < n; ++i) lengths[values[i]] = depth[i];
    return lengths;
}

unsigned MinimumLimit(const Frequencies& frequencies) noexcept {
    const auto n = static_cast<std::size_t>(std::count_if(frequencies.begin(), frequencies.end(),
                                                           [](std::uint64_t f) { return f != 0; }));
    // Finds the smallest limit whose 2^limit codes cover the n occurring values: 5 values need 3
    // bits, 256 need 8. With no value or just one it stays at 1.
    unsigned limit = 1;
    while ((std::size_t{1} << limit) < n) ++limit;
    return limit;
}

// Package-merge: a code of length l for a value is l coins of face values
// 2^-1 .. 2^-l, each worth the value's frequency; an optimal code within the
// limit is the cheapest set of coins of face value n - 1. Level 0 lists the
// coins of face value 2^-limit (the leaves); each next level merges the
// leaves with packages of two neighbours of the level before. The first
// 2n - 2 items of the last level are the cheapest; a value's length is how
// often its leaf occurs inside them.
CodeLengths LimitedLengths(const Frequencies& frequencies, unsigned max_length) {
    if (max_length < 1 || max_length > kHuffmanMaxCodeLength) {
        throw std::invalid_argument("code length limit " + std::to_string(max_length) + " is not within 1 to " +
                                    std::to_string(kHuffmanMaxCodeLength));
    }
    const std::vector<std::uint8_t> values = OccurringByWeight(frequencies);
    const std::size_t n = values.size();
    CodeLengths lengths{};
    if (n == 0) return lengths;
    // This check also guards the selection further down: with a lower limit the last level would
    // hold fewer than the 2n - 2 items taken from it. Five values at limit 2 give 7 items where 8
    // are needed.
    if (max_length < MinimumLimit(frequencies)) {
        throw std::invalid_argument(std::to_string(n) + " byte values need codes of up to " +
                                    std::to_string(MinimumLimit(frequencies)) + " bits; a limit of " +
                                    std::to_string(max_length) + " is too low");
    }
    // Must come before the limit is capped: n - 1 would be 0 here, leaving no levels at all.
    if (n == 1) {
        lengths[values[0]] = 1;
        return lengths;
    }
    // No optimal code is longer than n - 1 bits: a higher limit changes nothing.
    const unsigned limit = std::min<unsigned>(max_length, static_cast<unsigned>(n - 1));

    struct Item {
        std::uint64_t weight;
        int leaf;           // index into `values`, or -1 for a package
        std::size_t first;  // a package: items first and first + 1 of the level before
    };
    // Sized once and never grown, so the references to two neighbouring levels in the loop below
    // stay valid.
    std::vector<std::vector<Item>> levels(limit);
    // Level 0 follows the order of `values`, lightest first, and later serves as the sorted list
    // of leaves merged into each further level.
    for (std::size_t i = 0; i < n; ++i) levels[0].push_back({frequencies[values[i]], static_cast<int>(i), 0});
    for (unsigned d = 1; d < limit; ++d) {
        const std::vector<Item>& before = levels[d - 1];
        std::vector<Item>& level = levels[d];
        std::size_t leaf = 0, pair = 0;
        // An odd item left at the end of the level before has no partner and is dropped. For
        // weights 1, 1, 2, 5 the packages weigh 2 and 7, and the next level reads 1, 1, 2, package
        // 2, 5, package 7.
        while (leaf < n || pair + 1 < before.size()) {
            // On equal weight the leaf goes before the package. Once the pairs run out, the loop
            // condition guarantees that a leaf remains.
            const bool take_leaf = pair + 1 >= before.size() ||
                                   (leaf < n && levels[0][leaf].weight <= before[pair].weight + before[pair + 1].weight);
            if (take_leaf) {
                level.push_back(levels[0][leaf++]);
            } else {
                level.push_back({before[pair].weight + before[pair + 1].weight, -1, pair});
                pair += 2;
            }
        }
    }
    std::vector<unsigned> count(n, 0);
    std::vector<std::pair<unsigned, std::size_t>> pending;  // (level, item)
    // With weights 1, 1, 2, 5 and limit 2, all six items of the last level are taken: each leaf
    // counts once by itself and once inside a package, so each length is 2.
    for (std::size_t i = 0; i < 2 * n - 2; ++i) pending.emplace_back(limit - 1, i);
    while (!pending.empty()) {
        // Copied out, not referenced, because the entry is popped before its two parts are pushed.
        const auto [d, i] = pending.back();
        pending.pop_back();
        const Item& item = levels[d][i];
        if (item.leaf >= 0) {
            ++count[static_cast<std::size_t>(item.leaf)];
        } else {
            // Level 0 holds leaves only, so a package is always found at level 1 or above and d -
            // 1 cannot wrap.
            pending.emplace_back(d - 1, item.first);
            pending.emplace_back(d - 1, item.first + 1);
        }
    }
    for (std::size_t i = 0; i < n; ++i) lengths[values[i]] = count[i];
    return lengths;
}

// Codes as binary numbers of up to 256 digits: each code is the one before
// plus one, then widened with 0 bits to its length. Running out of codes at
// some length means the lengths break the Kraft inequality.
HuffmanCodeTable CanonicalCodes(const CodeLengths& lengths) {
    std::vector<std::uint8_t> order;
    for (unsigned v = 0; v < 256; ++v) {
        if (lengths[v] > kHuffmanMaxCodeLength) {
            throw std::invalid_argument("code length " + std::to_string(lengths[v]) + " of " + HexByte(v) +
                                        " is above " + std::to_string(kHuffmanMaxCodeLength));
        }
        if (lengths[v] != 0) order.push_back(static_cast<std::uint8_t>(v));
    }
    // Equal lengths stay in order of byte value, so the lengths alone determine the codes. Rising
    // length also means that a code is only ever widened, never cut.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint8_t a, std::uint8_t b) { return lengths[a] < lengths[b]; });
    HuffmanCodeTable table;
    std::vector<std::uint8_t> code;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k != 0) {
            // Adds one to the number, last digit first: trailing ones turn to 0 and the carry
            // lands on the next 0. If every digit was 1, i reaches 0 and no code is left.
            std::size_t i = code.size();
            while (i > 0 && code[i - 1] == 1) code[--i] = 0;
            if (i == 0) throw std::invalid_argument("code lengths leave no room for a prefix-free code");
            code[i - 1] = 1;
        }
        // Lengths 1, 2, 3, 3 give 0, 10, 110, 111. Lengths that leave codes unused are accepted;
        // only too many codes are refused.
        code.resize(lengths[order[k]], 0);
        table.SetCode(order[k], code);
    }
    return table;
}

// Returns the value with the prefix first and the value with the longer code second. Two equal
// codes count as a pair too, in no particular order.
std::optional<std::pair<std::uint8_t, std::uint8_t>> FindPrefixPair(const HuffmanCodeTable& table) {
    // Sorted as strings, a code that is a prefix of another is a prefix of
    // the code right after it.
    std::vector<std::uint8_t> coded;
    for (unsigned v = 0; v < 256; ++v) {
        // Values without a code must stay out, since an empty string is a prefix of every code.
        if (table.HasCode(static_cast<std::uint8_t>(v))) coded.push_back(static_cast<std::uint8_t>(v));
    }
    std::sort(coded.begin(), coded.end(), [&](std::uint8_t a, std::uint8_t b) {
        const auto ca = table.Code(a), cb = table.Code(b);
        return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
    });
    for (std::size_t k = 1; k < coded.size(); ++k) {
        const auto shorter = table.Code(coded[k - 1]), longer = table.Code(coded[k]);
        // The later code may be the shorter one, as 1 after 01. It then differs from the earlier
        // one within its own length, so the comparison stops before running past its end.
        if (std::equal(shorter.begin(), shorter.end(), longer.begin())) return std::pair{coded[k - 1], coded[k]};
    }
    return std::nullopt;
}

HuffmanCodeTable ParseTextTable(std::string_view text, const std::string& name) {
    HuffmanCodeTable table;
    // Lines count from 1, so 0 marks a value not seen yet.
    std::array<std::size_t, 256> line_of{};
    // Never returns. The checks below depend on that: they read on as if the condition they
    // refused could not hold.
    const auto fail = [&](std::size_t line, const std::string& what) {
        throw TableError(name + ":" + std::to_string(line) + ": " + what);
    };
    const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    const auto hex_value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::size_t line = 0;
    std::vector<std::uint8_t> code;
    for (std::size_t start = 0; start < text.size();) {
        ++line;
        const std::size_t newline = text.find('\n', start);
        std::string_view s = text.substr(start, newline == std::string_view::npos ? std::string_view::npos
                                                                                 : newline - start);
        // Moved on before the line is examined, so that skipping a blank or comment line still
        // advances. A newline at the end of the text starts no further line.
        start = newline == std::string_view::npos ? text.size() : newline + 1;
        while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
        while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
        // A # opens a comment only as the first visible character; after a code it is refused like
        // any other character.
        if (s.empty() || s.front() == '#') continue;

        if (s.size() < 2 || hex_value(s[0]) < 0 || hex_value(s[1]) < 0) {
            fail(line, "expected a byte value of two hex digits at the start of the line");
        }
        const auto value = static_cast<std::uint8_t>(hex_value(s[0]) * 16 + hex_value(s[1]));
        s.remove_prefix(2);
        // Trailing blanks are already gone, so a value followed only by spaces ends up here. Past
        // the next check there is therefore at least one code character.
        if (s.empty()) fail(line, "expected white space and a code after the byte value");
        if (!is_blank(s.front())) fail(line, "expected white space after the byte value");
        while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
        code.clear();
        for (const char c : s) {
            if (c != '0' && c != '1') {
                // A byte that is not a visible character is named by its value.
                const auto byte = static_cast<unsigned char>(c);
                std::string shown = HexByte(byte);
                if (byte >= 0x20 && byte < 0x7F) shown = {'\'', c, '\''};
                fail(line, std::string("code may hold only 0 and 1 characters, not ").append(shown));
            }
            code.push_back(static_cast<std::uint8_t>(c - '0'));
        }
        if (code.size() > kHuffmanMaxCodeLength) {
            fail(line, "code has " + std::to_string(code.size()) + " bits, more than " +
                           std::to_string(kHuffmanMaxCodeLength));
        }
        if (line_of[value] != 0) {
            fail(line, "byte value " + HexByte(value) + " already has a code on line " + std::to_string(line_of[value]));
        }
        table.SetCode(value, code);
        line_of[value] = line;
    }
    // Codes may come in any order, so prefixes can be checked only after the last line. The error
    // is placed at the line of the prefix, or of either code if both are equal.
    if (const auto pair = FindPrefixPair(table)) {
        fail(line_of[pair->first], "code of " + HexByte(pair->first) + " is a prefix of the code of " +
                                       HexByte(pair->second) + " on line " + std::to_string(line_of[pair->second]));
    }
    return table;
}

std::string FormatTextTable(const HuffmanCodeTable& table) {
    std::string text = "# tolvarin code table: byte value (hex), white space, code\n";
    for (unsigned v = 0; v < 256; ++v) {
        const auto code = table.Code(static_cast<std::uint8_t>(v));
        if (code.empty()) continue;
        // Drops the 0x, leaving the two digits that ParseTextTable expects.
        text += HexByte(v).substr(2);
        text += ' ';
        for (const std::uint8_t bit : code) text += static_cast<char>('0' + bit);
        text += '\n';
    }
    return text;
}

HuffmanCodeTable ParseBinaryTable(std::span<const std::uint8_t> contents, const std::string& name) {
    if (contents.size() != kBinaryTableSize) {
        throw TableError(name + ": " + std::to_string(contents.size()) + " bytes; a binary table has " +
                         std::to_string(kBinaryTableSize) + " (256 entries of 260 bytes)");
    }
    std::vector<HuffmanTreeCodeStruct> entries(kHuffmanTableEntries);
    for (std::size_t v = 0; v < kHuffmanTableEntries; ++v) {
        const std::uint8_t* p = contents.data() + v * sizeof(HuffmanTreeCodeStruct);
        // Assembled byte by byte, least significant first, so the result does not depend on the
        // byte order of the host.
        const std::uint32_t raw = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                  std::uint32_t{p[3]} << 24;
        // A length with its top bit set turns negative, and FromEntries treats it like 0: the
        // value has no code.
        entries[v].CodeLength = static_cast<std::int32_t>(raw);
        std::memcpy(entries[v].CodeArray, p + 4, sizeof entries[v].CodeArray);
    }
    HuffmanCodeTable table;
    // FromEntries checks the lengths and code elements but does not know the source, so its
    // message is passed on with the name in front.
    try {
        table = HuffmanCodeTable::FromEntries(std::span<const HuffmanTreeCodeStruct, kHuffmanTableEntries>(entries));
    } catch (const std::invalid_argument& e) {
        throw TableError(name + ": " + e.what());
    }
    if (const auto pair = FindPrefixPair(table)) {
        throw TableError(name + ": entry " + HexByte(pair->first) + ": code is a prefix of the code of entry " +
                         HexByte(pair->second));
    }
    return table;
}

std::vector<std::uint8_t> FormatBinaryTable(const HuffmanCodeTable& table) {
    // Zero-filled, so a value without a code reads as length 0 and the bytes after each code are
    // 0: equal tables give identical bytes.
    std::vector<std::uint8_t> out(kBinaryTableSize, 0);
    for (std::size_t v = 0; v < kHuffmanTableEntries; ++v) {
        const auto code = table.Code(static_cast<std::uint8_t>(v));
        std::uint8_t* p = out.data() + v * sizeof(HuffmanTreeCodeStruct);
        const auto length = static_cast<std::uint32_t>(code.size());
        // Least significant byte first, as ParseBinaryTable reads it: a length of 256 is stored as
        // 0, 1, 0, 0.
        p[0] = static_cast<std::uint8_t>(length);
        p[1] = static_cast<std::uint8_t>(length >> 8);
        p[2] = static_cast<std::uint8_t>(length >> 16);
        p[3] = static_cast<std::uint8_t>(length >> 24);
        if (!code.empty()) std::memcpy(p + 4, code.data(), code.size());
    }
    return out;
}

HuffmanCodeTable ParseTable(std::span<const std::uint8_t> contents, TableFormat format, const std::string& name) {
    if (format == TableFormat::kBinary) return ParseBinaryTable(contents, name);
    // The text is viewed in place, not copied, and its length comes from the span, so no
    // terminating zero is needed.
    return ParseTextTable(std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()), name);
}

std::vector<std::uint8_t> FormatTable(const HuffmanCodeTable& table, TableFormat format) {
    if (format == TableFormat::kBinary) return FormatBinaryTable(table);
    const std::string text = FormatTextTable(table);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace tolvarin::tools
