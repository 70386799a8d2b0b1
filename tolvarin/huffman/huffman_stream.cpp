// Huffman packing and unpacking in pieces, for tolvarin.hpp's streaming
// forms, on top of the whole-buffer packer and unpacker.
//
// Packing: each piece is packed in chunks into a cleared scratch buffer that
// its longest code cannot overflow, starting at bit 0; the chunk's bits are
// then shifted behind the 0 to 7 bits of the stream's unfinished last byte.
//
// Unpacking: stream bytes gather in a window, and the unpacker decodes from
// the next symbol's first bit every symbol that lies wholly inside, stopping
// at the first that does not: a symbol's decoding depends only on the bits
// from its start to where a code matches (256 bits for none), so it is the
// same in the window as in the whole stream.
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
        : table_(table), chunk_(kScratchBytes * 8 / LongestCode(table)) {}

    void Update(std::span<const std::uint8_t> piece, const ByteSink& sink) {
        state_.Enter("HuffmanStreamPacker::Update");
        out_.Bind(sink);
        const unsigned longest = LongestCode(table_);
        while (!piece.empty()) {
            const std::span<const std::uint8_t> chunk = piece.first(std::min(piece.size(), chunk_));
            piece = piece.subspan(chunk.size());
            const std::size_t bytes = (chunk.size() * longest + 7) / 8;  // at most kScratchBytes
            if (scratch_.size() < bytes) scratch_.resize(bytes);
            // Stored over whatever the scratch holds: no clearing first.
            Merge(huffman::PackOver(table_.Entries().data(), chunk, scratch_.data()));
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
        std::uint8_t* const p = scratch_.data();
        const auto whole = static_cast<std::size_t>(bits / 8);
        const auto rest = static_cast<unsigned>(bits % 8);
        const unsigned r = carry_bits_;
        if (r == 0) {
            out_.Append(p, whole);
            if (rest != 0) carry_ = p[whole];
            carry_bits_ = rest;
            return;
        }
        // The whole bytes moved r bits on behind the carry, in place, eight at
        // a time: each word's last byte gives the next carry.
        std::size_t k = 0;
        for (; k + 8 <= whole; k += 8) {
            const std::uint64_t word = huffman::LoadBigEndian64(p + k);
            huffman::StoreBigEndian64(p + k, std::uint64_t{carry_} << 56 | word >> r);
            carry_ = static_cast<std::uint8_t>(word << (8 - r));
        }
        for (; k < whole; ++k) {
            const std::uint8_t b = p[k];
            p[k] = static_cast<std::uint8_t>(carry_ | b >> r);
            carry_ = static_cast<std::uint8_t>(b << (8 - r));
        }
        out_.Append(p, whole);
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
    Impl(const HuffmanCodeTable& table, std::uint64_t count) : count_(count) {
        // The code list in value order, so that among equal codes the lowest
        // value wins, as the whole-buffer form builds it.
        const auto list = std::make_unique<std::array<huffman::HuffmanSymbolCodeStruct, kHuffmanTableEntries>>();
        for (std::size_t v = 0; v < kHuffmanTableEntries; ++v) {
            huffman::HuffmanSymbolCodeStruct& record = (*list)[v];
            const HuffmanTreeCodeStruct& entry = table.Entries()[v];
            record.Symbol = static_cast<std::uint8_t>(v);
            record.CodeLength = entry.CodeLength;
            std::memcpy(record.CodeArray, entry.CodeArray, sizeof record.CodeArray);
        }
        unpacker_ = std::make_unique<huffman::Unpacker>(*list);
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
            if (window_.size() >= kDecodeAt) Decode();
        }
        out_.Flush();
        state_.Done();
    }

    std::uint64_t Finish(const ByteSink& sink) {
        state_.Enter("HuffmanStreamUnpacker::Finish");
        out_.Bind(sink);
        Decode();
        out_.Flush();
        if (done_ < count_) throw UnpackError(HuffmanFaultKind::kStreamEndsEarly, done_, bits_, count_, stream_bytes_);
        state_.Close();
        return bits_;
    }

    std::uint64_t written() const noexcept { return done_; }
    std::uint64_t stream_bytes() const noexcept { return stream_bytes_; }

private:
    // Decodes what the window holds whole. A position whose 256 bits match
    // no code lies wholly in the window, so in the whole stream too, where
    // the whole-buffer form stops at it just the same.
    void Decode() {
        while (done_ < count_) {
            const std::span<std::uint8_t> out(symbols_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                                                   count_ - done_, symbols_.size())));
            const std::span<const std::uint8_t> bytes(window_.data() + head_, window_.size() - head_);
            const huffman::BoundedUnpackResult result =
                unpacker_->UnpackBounded(bytes, out, bit_, huffman::OnNoMatch::kStop);
            out_.Append(out.data(), result.symbols);
            if (result.unmatched != huffman::kNoPosition) {
                out_.Flush();
                throw UnpackError(HuffmanFaultKind::kNoCodeMatches, done_ + result.unmatched,
                                  bits_ + (result.unmatched_bit - bit_), count_, stream_bytes_);
            }
            done_ += result.symbols;
            bits_ += result.bits - bit_;
            head_ += static_cast<std::size_t>(result.bits / 8);
            bit_ = static_cast<unsigned>(result.bits % 8);
            if (!result.complete) return;  // more bits must come
        }
    }

    const std::uint64_t count_;
    std::unique_ptr<huffman::Unpacker> unpacker_;
    std::vector<std::uint8_t> window_;  // stream bytes from the one holding the next symbol's start
    std::size_t head_ = 0;              // that byte's index in window_
    unsigned bit_ = 0;                  // the next symbol's first bit within it
    std::vector<std::uint8_t> symbols_;
    std::uint64_t done_ = 0;  // symbols given out
    std::uint64_t bits_ = 0;  // bits they took
    std::uint64_t stream_bytes_ = 0;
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
