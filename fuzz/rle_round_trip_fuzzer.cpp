// Round trip of the run-length codec: the fast encoder must write exactly what
// the literal encoder writes, inside its bound, and the decoder must give the
// data back.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "oracle/rle_oracle.hpp"
#include "rle/rle_decoder.hpp"
#include "rle/rle_encoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> input(data, data + size);
    const auto plan = tolvarin::rle::PlanEncoding(input);
    // Exactly the bound, so that ASan sees any write past it.
    std::vector<std::uint8_t> encoded(plan.bound);
    encoded.resize(tolvarin::rle::EncodeInto(input, plan.escape_byte, encoded));
    if (encoded != oracle::RleCompress(input)) std::abort();

    std::vector<std::uint8_t> decoded(size);
    if (tolvarin::rle::DecodeInto(encoded, decoded) != size || decoded != input) std::abort();
    return 0;
}
