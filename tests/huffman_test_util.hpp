// Helpers for the Huffman tests: code tables and code lists written as text,
// random prefix-free codes of a chosen longest length, buffers that end at an
// unreadable page, and a recorder for the assertion report.
#ifndef TOLVARIN_TESTS_HUFFMAN_TEST_UTIL_HPP
#define TOLVARIN_TESTS_HUFFMAN_TEST_UTIL_HPP

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "huffman/huffman_unpacker.hpp"
#include "platform.hpp"
#include "test_util.hpp"
#include "tolvarin.h"

namespace test {

using Table = std::vector<HuffmanTreeCodeStruct>;
using Record = tolvarin::huffman::HuffmanSymbolCodeStruct;
using CodeList = std::vector<Record>;
using Bits = std::vector<std::int8_t>;

// "0 1 1" -> {0, 1, 1}; each token is one element, as a signed value ("-1", "20").
inline Bits Elements(const std::string& text) {
    Bits out;
    std::istringstream in(text);
    int e;
    while (in >> e) out.push_back(static_cast<std::int8_t>(e));
    return out;
}

// A CodeLength to set, or none: the number of elements given.
using Length = std::optional<std::int32_t>;

template <typename Entry>
void Fill(Entry& entry, const Bits& elements, Length length) {
    entry.CodeLength = length.value_or(static_cast<std::int32_t>(elements.size()));
    std::memset(entry.CodeArray, 0, sizeof entry.CodeArray);
    std::copy(elements.begin(), elements.end(), entry.CodeArray);
}

inline Table EmptyTable() {
    Table table(256);
    for (auto& entry : table) Fill(entry, {}, 0);
    return table;
}

inline void SetCode(Table& table, std::uint8_t value, const Bits& elements, Length length = std::nullopt) {
    Fill(table[value], elements, length);
}

inline void SetCode(Table& table, std::uint8_t value, const std::string& elements, Length length = std::nullopt) {
    SetCode(table, value, Elements(elements), length);
}

inline Record MakeRecord(std::uint8_t symbol, const Bits& elements, Length length = std::nullopt) {
    Record record{};
    record.Symbol = symbol;
    Fill(record, elements, length);
    return record;
}

inline Record MakeRecord(std::uint8_t symbol, const std::string& elements, Length length = std::nullopt) {
    return MakeRecord(symbol, Elements(elements), length);
}

// A table in the code notation of worked_examples.inc:
// "41: 0 1; 5A/0: 1 1 1; 42: 1*256" (value, optional /CodeLength, elements).
inline Table TableFromNotation(const std::string& text) {
    Table table = EmptyTable();
    std::istringstream entries(text);
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        if (entry.find_first_not_of(' ') == std::string::npos) continue;
        const std::size_t colon = entry.find(':');
        if (colon == std::string::npos) throw std::invalid_argument("code notation: " + entry);
        std::istringstream head(entry.substr(0, colon));
        std::string value_text;
        head >> value_text;
        const std::size_t slash = value_text.find('/');
        const auto value = static_cast<std::uint8_t>(std::stoul(value_text.substr(0, slash), nullptr, 16));
        Bits elements;
        std::istringstream tail(entry.substr(colon + 1));
        std::string token;
        while (tail >> token) {
            std::size_t end = 0;
            const int element = std::stoi(token, &end);
            const std::size_t count = end < token.size() && token[end] == '*' ? std::stoul(token.substr(end + 1)) : 1;
            elements.insert(elements.end(), count, static_cast<std::int8_t>(element));
        }
        Length length = std::nullopt;
        if (slash != std::string::npos) length = static_cast<std::int32_t>(std::stol(value_text.substr(slash + 1)));
        SetCode(table, value, elements, length);
    }
    return table;
}

// The records in this order, then records without a code up to 256.
inline CodeList ListOf(std::initializer_list<Record> records) {
    CodeList list(records);
    while (list.size() < 256) list.push_back(MakeRecord(0, Bits{}, 0));
    return list;
}

// The list that decodes what `table` packs: a record for every value with a
// code, in value order, and the rest without a code.
inline CodeList ListFromTable(const Table& table) {
    CodeList list;
    for (unsigned v = 0; v < 256; ++v) {
        if (table[v].CodeLength <= 0) continue;
        Record record{};
        record.Symbol = static_cast<std::uint8_t>(v);
        record.CodeLength = table[v].CodeLength;
        std::memcpy(record.CodeArray, table[v].CodeArray, sizeof record.CodeArray);
        list.push_back(record);
    }
    while (list.size() < 256) list.push_back(MakeRecord(0, Bits{}, 0));
    return list;
}

inline tolvarin::huffman::SymbolCodeList Span(const CodeList& list) {
    return tolvarin::huffman::SymbolCodeList(list.data(), 256);
}

// Lengths of a random prefix-free code of `symbols` codes whose longest has
// exactly `longest` bits: a random complete code no longer than that, whose
// deepest code is then lengthened if it falls short (the code stays
// prefix-free, no longer complete). REQUIRES: 2 <= symbols <= 256.
inline std::vector<unsigned> RandomPrefixLengths(std::mt19937& rng, unsigned symbols, unsigned longest) {
    std::vector<unsigned> leaves{0};
    while (leaves.size() < symbols) {
        std::vector<std::size_t> open;
        for (std::size_t i = 0; i < leaves.size(); ++i)
            if (leaves[i] < longest) open.push_back(i);
        if (open.empty()) break;
        const std::size_t pick = open[std::uniform_int_distribution<std::size_t>(0, open.size() - 1)(rng)];
        const unsigned depth = leaves[pick] + 1;
        leaves[pick] = depth;
        leaves.push_back(depth);
    }
    std::sort(leaves.begin(), leaves.end());
    leaves.back() = longest;
    return leaves;
}

// Canonical codes for `lengths` sorted ascending: each code is the previous
// one plus 1, followed by 0s up to its length.
inline std::vector<Bits> CanonicalCodes(const std::vector<unsigned>& lengths) {
    std::vector<Bits> codes;
    Bits code;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        if (i != 0) {
            std::size_t j = code.size();
            while (j > 0 && code[j - 1] == 1) code[--j] = 0;
            code[j - 1] = 1;  // never overflows for a prefix-free set of lengths
        }
        code.resize(lengths[i], 0);
        codes.push_back(code);
    }
    return codes;
}

// A table with a random prefix-free code of `symbols` codes, the longest of
// `longest` bits, given to random byte values; the other values have none.
inline Table RandomPrefixTable(std::mt19937& rng, unsigned symbols, unsigned longest) {
    const std::vector<Bits> codes = CanonicalCodes(RandomPrefixLengths(rng, symbols, longest));
    std::vector<unsigned> values(256);
    std::iota(values.begin(), values.end(), 0u);
    std::shuffle(values.begin(), values.end(), rng);
    Table table = EmptyTable();
    for (std::size_t i = 0; i < codes.size(); ++i) SetCode(table, static_cast<std::uint8_t>(values[i]), codes[i]);
    return table;
}

// A random table that breaks every rule a host should keep: CodeLength 0,
// negative or above 256, elements other than 0 and 1 (with the given chance
// per element), and elements set past CodeLength.
inline Table RandomMalformedTable(std::mt19937& rng, double odd_chance) {
    static const std::int8_t kOdd[] = {2, 3, -1, -128, 19, 20, 21, 64, 100, 127};
    static const std::int32_t kNegative[] = {-1, -2, -300, INT32_MIN};
    std::uniform_int_distribution<int> percent(0, 99);
    std::bernoulli_distribution odd(odd_chance);
    Table table(256);
    for (auto& entry : table) {
        const int kind = percent(rng);
        if (kind < 10)
            entry.CodeLength = 0;
        else if (kind < 14)
            entry.CodeLength = kNegative[percent(rng) % 4];
        else if (kind < 74)
            entry.CodeLength = 1 + percent(rng) % 16;
        else if (kind < 94)
            entry.CodeLength = 17 + percent(rng) * 240 / 100;
        else
            entry.CodeLength = 257 + percent(rng) * 4;
        for (auto& e : entry.CodeArray)
            e = odd(rng) ? kOdd[percent(rng) % 10] : static_cast<std::int8_t>(percent(rng) % 2);
    }
    return table;
}

// The bits as a packed stream: the first bit in the top bit of the first
// byte, the last byte filled with zeros.
inline Bytes StreamOf(const Bits& bits) {
    Bytes stream((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i] != 0) stream[i / 8] = static_cast<std::uint8_t>(stream[i / 8] | (0x80u >> (i % 8)));
    return stream;
}

// Bytes with each bit set at the given chance: pre-set bits in an output.
inline Bytes SparseBits(std::mt19937& rng, std::size_t size, double chance) {
    std::bernoulli_distribution set(chance);
    Bytes out(size, 0);
    for (auto& b : out)
        for (int bit = 0; bit < 8; ++bit)
            if (set(rng)) b |= static_cast<std::uint8_t>(1u << bit);
    return out;
}

// A random string over the values that have a code in `table` (and, with
// `codeless` > 0, some that have none), shorter codes more often.
inline Bytes RandomString(std::mt19937& rng, const Table& table, std::size_t size, unsigned codeless = 0) {
    std::vector<std::uint8_t> values;
    std::vector<double> weights;
    for (unsigned v = 0; v < 256; ++v) {
        const std::int32_t length = table[v].CodeLength;
        if (length > 0 || codeless > 0) {
            values.push_back(static_cast<std::uint8_t>(v));
            weights.push_back(length > 0 ? 1.0 / std::min(length, 30) : codeless / 100.0);
        }
    }
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    Bytes out(size);
    for (auto& b : out) b = values[pick(rng)];
    return out;
}

// Bytes that end exactly where an unreadable page begins, so that reading or
// writing one byte past them faults.
class PageEndBuffer {
public:
    explicit PageEndBuffer(std::size_t size) : size_(size) {
#if defined(__linux__)
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        mapped_ = (size + page - 1) / page * page + page;
        void* base = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) std::abort();
        base_ = static_cast<std::uint8_t*>(base);
        mprotect(base_ + mapped_ - page, page, PROT_NONE);
        data_ = base_ + mapped_ - page - size;
#else
        storage_.resize(size + 1);
        data_ = storage_.data();
#endif
    }
    ~PageEndBuffer() {
#if defined(__linux__)
        munmap(base_, mapped_);
#endif
    }
    PageEndBuffer(const PageEndBuffer&) = delete;
    PageEndBuffer& operator=(const PageEndBuffer&) = delete;

    std::uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }

    template <typename T>
    void Fill(const T* from, std::size_t bytes) {
        if (bytes != 0) std::memcpy(data_, from, bytes);
    }

private:
    std::size_t size_;
    std::uint8_t* data_ = nullptr;
#if defined(__linux__)
    std::uint8_t* base_ = nullptr;
    std::size_t mapped_ = 0;
#else
    std::vector<std::uint8_t> storage_;
#endif
};

// Records every assertion report while it lives.
class ReportRecorder {
public:
    struct Report {
        std::string expression;
        std::string file;
        int line;
    };
    ReportRecorder() { previous_ = tolvarin::platform::SetAssertionHandler(&Capture); }
    ~ReportRecorder() {
        tolvarin::platform::SetAssertionHandler(previous_);
        reports().clear();
    }
    static std::vector<Report>& reports() {
        static std::vector<Report> all;
        return all;
    }

private:
    static void Capture(const char* expression, const char* file, int line) {
        reports().push_back({expression, file, line});
    }
    tolvarin::platform::AssertionHandler previous_;
};

}  // namespace test

#endif  // TOLVARIN_TESTS_HUFFMAN_TEST_UTIL_HPP
