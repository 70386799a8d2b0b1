// Huffman packing and unpacking in pieces, for tolvarin.hpp's streaming
// forms, on top of the whole-buffer packer and unpacker.
//
// Packing: each piece is packed in chunks into a cleared scratch buffer that
// its longest code cannot overflow, starting at bit 0; the chunk's bits are
// then shifted behind the 0 to 7 bits of the stream's unfinished last byte.
//
// Unpacking: stream bytes gather in a window; the bits from the next
// symbol's start are handed to the bounded unpacker as a stream of their own
// (shifted to start at bit 0 when the symbol does not start a byte), which
// decodes every symbol that lies wholly inside and stops at the first that
// does not: a symbol's decoding depends only on the bits from its start to
// where a code matches (256 bits for none), so it is the same in the window
// as in the whole stream. The bits that the shift leaves in a partial last
// byte are taken bit by bit at the stream's end. Faults are kept until
// Finish(), which decides between them as the whole-buffer form does.
#include <algorithm>
#include <array>
#include <cstring>

#include "api_faults.hpp"
#include "bit_stream.hpp"
#include "huffman_packer.hpp"
#include "huffman_unpacker.hpp"
#include "stream_output.hpp"
#include "tolvarin.hpp"

namespace tolvarin {
namespace {

constexpr std::size_t kScratchBytes = std::size_t{64} << 10;
constexpr std::size_t kWindowBytes = std::size_t{128} << 10;
constexpr std::size_t kSymbolChunk = std::size_t{256} << 10;
// Bytes that gather before the unpacker runs: setting it up costs as much as
// decoding a few thousand bits, so tiny pieces wait for more.
constexpr std::size_t kDecodeAt = std::size_t{8} << 10;

unsigned LongestCode(const HuffmanCodeTable& table) noexcept {
    unsigned longest = 1;
    for (const HuffmanTreeCodeStruct& entry : table.Entries())
        longest = std::max(longest, static_cast<unsigned>(std::max(entry.CodeLength, 0)));
    return longest;
}

}  // namespace

class HuffmanStreamPacker::Impl {
public:
    explicit Impl(const HuffmanCodeTable& table)
        : table_(table), chunk_(kScratchBytes * 8 / LongestCode(table)), scratch_(kScratchBytes) {}

    void Update(std::span<const std::uint8_t> piece, const ByteSink& sink) {
        state_.Enter("HuffmanStreamPacker::Update");
        out_.Bind(sink);
        const unsigned longest = LongestCode(table_);
        while (!piece.empty()) {
            const std::span<const std::uint8_t> chunk = piece.first(std::min(piece.size(), chunk_));
            piece = piece.subspan(chunk.size());
            std::memset(scratch_.data(), 0, (chunk.size() * longest + 7) / 8);
            Merge(huffman::PackInto(table_.Entries().data(), chunk, scratch_.data()));
        }
        out_.Flush();
        state_.Done();
    }

    void Finish(const ByteSink& sink) {
        state_.Enter("HuffmanStreamPacker::Finish");
        out_.Bind(sink);
        if (carry_bits_ != 0) out_.Put(carry_);
        out_.Flush();
        state_.Close();
    }

    std::uint64_t bits() const noexcept { return bits_; }

private:
    // Appends the first `bits` bits of scratch_ to the stream.
    void Merge(std::uint64_t bits) {
        bits_ += bits;
        const std::uint8_t* p = scratch_.data();
        const auto whole = static_cast<std::size_t>(bits / 8);
        const auto rest = static_cast<unsigned>(bits % 8);
        const unsigned r = carry_bits_;
        if (r == 0) {
            out_.Append(p, whole);
            if (rest != 0) carry_ = p[whole];
            carry_bits_ = rest;
            return;
        }
        for (std::size_t k = 0; k < whole; ++k) {
            out_.Put(static_cast<std::uint8_t>(carry_ | p[k] >> r));
            carry_ = static_cast<std::uint8_t>(p[k] << (8 - r));
        }
        if (rest == 0) return;
        carry_ = static_cast<std::uint8_t>(carry_ | p[whole] >> r);
        if (r + rest >= 8) {
            out_.Put(carry_);
            carry_ = static_cast<std::uint8_t>(p[whole] << (8 - r));
        }
        carry_bits_ = (r + rest) % 8;
    }

    const HuffmanCodeTable table_;
    const std::size_t chunk_;  // input bytes whose bits always fit the scratch buffer
    std::vector<std::uint8_t> scratch_;
    std::uint8_t carry_ = 0;  // the stream's unfinished last byte, its low bits 0
    unsigned carry_bits_ = 0;
    std::uint64_t bits_ = 0;
    PieceWriter out_;
    StreamState state_;
};

HuffmanStreamPacker::HuffmanStreamPacker(const HuffmanCodeTable& table) : impl_(std::make_unique<Impl>(table)) {}
HuffmanStreamPacker::~HuffmanStreamPacker() = default;
HuffmanStreamPacker::HuffmanStreamPacker(HuffmanStreamPacker&&) noexcept = default;
HuffmanStreamPacker& HuffmanStreamPacker::operator=(HuffmanStreamPacker&&) noexcept = default;
void HuffmanStreamPacker::Update(std::span<const std::uint8_t> piece, const ByteSink& sink) {
    impl_->Update(piece, sink);
}
void HuffmanStreamPacker::Finish(const ByteSink& sink) { impl_->Finish(sink); }
std::uint64_t HuffmanStreamPacker::bits() const noexcept { return impl_->bits(); }

class HuffmanStreamUnpacker::Impl {
public:
    Impl(const HuffmanCodeTable& table, std::uint64_t count) : table_(table), count_(count) {
        // The code list in value order, so that among equal codes the lowest
        // value wins; unmatched positions keep `fill_`, a value with the
        // shortest code or none, as the whole-buffer form fills them.
        for (std::size_t v = 0; v < kHuffmanTableEntries; ++v) {
            huffman::HuffmanSymbolCodeStruct& record = (*list_)[v];
            const HuffmanTreeCodeStruct& entry = table.Entries()[v];
            record.Symbol = static_cast<std::uint8_t>(v);
            record.CodeLength = entry.CodeLength;
            std::memcpy(record.CodeArray, entry.CodeArray, sizeof record.CodeArray);
            if (entry.CodeLength < table.Entries()[fill_].CodeLength) fill_ = static_cast<std::uint8_t>(v);
        }
        window_.reserve(kWindowBytes);
        symbols_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(count, kSymbolChunk)));
    }

    void Update(std::span<const std::uint8_t> piece, const ByteSink& sink) {
        state_.Enter("HuffmanStreamUnpacker::Update");
        out_.Bind(sink);
        stream_bytes_ += piece.size();
        while (!piece.empty() && done_ < count_) {
            window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
            const std::size_t take = std::min(piece.size(), kWindowBytes - window_.size());
            window_.insert(window_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
            piece = piece.subspan(take);
            if (window_.size() - head_ >= kDecodeAt) Decode(false);
        }
        out_.Flush();
        state_.Done();
    }

    std::uint64_t Finish(const ByteSink& sink) {
        state_.Enter("HuffmanStreamUnpacker::Finish");
        out_.Bind(sink);
        Decode(true);
        out_.Flush();
        if (done_ < count_) throw UnpackError(HuffmanFaultKind::kStreamEndsEarly, done_, bits_, count_, stream_bytes_);
        if (unmatched_) {
            throw UnpackError(HuffmanFaultKind::kNoCodeMatches, unmatched_symbol_, unmatched_bit_, count_,
                              stream_bytes_);
        }
        state_.Close();
        return bits_;
    }

    std::uint64_t written() const noexcept { return done_; }
    std::uint64_t stream_bytes() const noexcept { return stream_bytes_; }

private:
    void Decode(bool at_end) {
        while (done_ < count_) {
            const std::span<const std::uint8_t> bits = AlignedBits();
            const std::span<std::uint8_t> out(symbols_.data(),
                                              static_cast<std::size_t>(std::min<std::uint64_t>(count_ - done_,
                                                                                               symbols_.size())));
            std::fill(out.begin(), out.end(), fill_);
            const huffman::BoundedUnpackResult result =
                huffman::UnpackBounded(huffman::SymbolCodeList(list_->data(), kHuffmanTableEntries), bits, out);
            if (result.symbols != 0) {
                if (!unmatched_) FindUnmatched(bits, out.first(result.symbols), result.bits);
                out_.Append(out.data(), result.symbols);
                done_ += result.symbols;
                Advance(result.bits);
            }
            if (result.complete) continue;
            // Stopped inside a symbol: more bits must come, unless the
            // stream has ended, where only the bits of a partial last byte
            // that the shift left out may still hold it.
            if (!at_end || bit_ == 0 || !DecodeOneBitByBit()) return;
        }
    }

    // The stream from the next symbol on, starting at bit 0; whole bytes only.
    std::span<const std::uint8_t> AlignedBits() {
        const std::size_t have = window_.size() - head_;
        const std::uint8_t* w = window_.data() + head_;
        if (bit_ == 0) return {w, have};
        shifted_.resize(have == 0 ? 0 : have - 1);
        for (std::size_t k = 0; k + 1 < have; ++k)
            shifted_[k] = static_cast<std::uint8_t>(w[k] << bit_ | w[k + 1] >> (8 - bit_));
        return shifted_;
    }

    void Advance(std::uint64_t bits) {
        const std::uint64_t total = bit_ + bits;
        head_ += static_cast<std::size_t>(total / 8);
        bit_ = static_cast<unsigned>(total % 8);
        bits_ += bits;
    }

    // Decoded positions take exactly their code's length and unmatched ones
    // 256 bits, which `fill_` never accounts for; so a shortfall in the sum
    // of the lengths shows an unmatched position, found by checking each
    // position's bits against its code.
    void FindUnmatched(std::span<const std::uint8_t> bits, std::span<const std::uint8_t> symbols,
                       std::uint64_t taken) {
        std::uint64_t lengths = 0;
        for (const std::uint8_t b : symbols) lengths += static_cast<std::uint64_t>(table_.Entries()[b].CodeLength);
        if (lengths == taken && table_.Entries()[fill_].CodeLength != static_cast<std::int32_t>(kHuffmanMaxCodeLength))
            return;
        std::uint64_t bit = 0;
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            const std::span<const std::uint8_t> code = table_.Code(symbols[i]);
            bool matches = !code.empty();
            for (std::size_t k = 0; matches && k < code.size(); ++k) {
                const std::uint64_t p = bit + k;
                matches = huffman::ByteOfBit(p) < bits.size() &&
                          ((bits[huffman::ByteOfBit(p)] & huffman::MaskOfBit(p)) != 0) == (code[k] != 0);
            }
            if (!matches) {
                unmatched_ = true;
                unmatched_symbol_ = done_ + i;
                unmatched_bit_ = bits_ + bit;
                return;
            }
            bit += code.size();
        }
    }

    // One symbol from the exact bits left in the window, as the unpacker
    // defines it: the lowest value whose code equals the bits so far, at the
    // first bit where one does, or none after 256 bits. False when the bits
    // end first.
    bool DecodeOneBitByBit() {
        const std::uint64_t available = std::uint64_t{8} * (window_.size() - head_) - bit_;
        std::array<std::uint8_t, kHuffmanMaxCodeLength> taken{};
        for (unsigned k = 1; k <= kHuffmanMaxCodeLength && k <= available; ++k) {
            const std::uint64_t p = bit_ + k - 1;
            taken[k - 1] = (window_[head_ + huffman::ByteOfBit(p)] & huffman::MaskOfBit(p)) != 0 ? 1 : 0;
            for (unsigned v = 0; v < kHuffmanTableEntries; ++v) {
                const std::span<const std::uint8_t> code = table_.Code(static_cast<std::uint8_t>(v));
                if (code.size() == k && std::equal(code.begin(), code.end(), taken.begin())) {
                    out_.Put(static_cast<std::uint8_t>(v));
                    ++done_;
                    Advance(k);
                    return true;
                }
            }
        }
        if (available < kHuffmanMaxCodeLength) return false;
        if (!unmatched_) {
            unmatched_ = true;
            unmatched_symbol_ = done_;
            unmatched_bit_ = bits_;
        }
        out_.Put(fill_);
        ++done_;
        Advance(kHuffmanMaxCodeLength);
        return true;
    }

    const HuffmanCodeTable table_;
    const std::uint64_t count_;
    const std::unique_ptr<std::array<huffman::HuffmanSymbolCodeStruct, kHuffmanTableEntries>> list_ =
        std::make_unique<std::array<huffman::HuffmanSymbolCodeStruct, kHuffmanTableEntries>>();
    std::uint8_t fill_ = 0;
    std::vector<std::uint8_t> window_;   // stream bytes from the one holding the next symbol's start
    std::size_t head_ = 0;               // that byte's index in window_
    unsigned bit_ = 0;                   // the next symbol's first bit within it
    std::vector<std::uint8_t> shifted_;  // window_ from there, shifted to bit 0
    std::vector<std::uint8_t> symbols_;
    std::uint64_t done_ = 0;  // symbols given out
    std::uint64_t bits_ = 0;  // bits they took
    std::uint64_t stream_bytes_ = 0;
    bool unmatched_ = false;
    std::uint64_t unmatched_symbol_ = 0;
    std::uint64_t unmatched_bit_ = 0;
    PieceWriter out_;
    StreamState state_;
};

HuffmanStreamUnpacker::HuffmanStreamUnpacker(const HuffmanCodeTable& table, std::uint64_t count)
    : impl_(std::make_unique<Impl>(table, count)) {}
HuffmanStreamUnpacker::~HuffmanStreamUnpacker() = default;
HuffmanStreamUnpacker::HuffmanStreamUnpacker(HuffmanStreamUnpacker&&) noexcept = default;
HuffmanStreamUnpacker& HuffmanStreamUnpacker::operator=(HuffmanStreamUnpacker&&) noexcept = default;
void HuffmanStreamUnpacker::Update(std::span<const std::uint8_t> piece, const ByteSink& sink) {
    impl_->Update(piece, sink);
}
std::uint64_t HuffmanStreamUnpacker::Finish(const ByteSink& sink) { return impl_->Finish(sink); }
std::uint64_t HuffmanStreamUnpacker::written() const noexcept { return impl_->written(); }
std::uint64_t HuffmanStreamUnpacker::stream_bytes() const noexcept { return impl_->stream_bytes(); }

}  // namespace tolvarin
