// Round trip of the run-length codec: the fast encoder must write exactly what
// the literal encoder writes, inside its bound, and the decoder must give the
// data back.
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "literal.hpp"
#include "rle/rle_decoder.hpp"
#include "rle/rle_encoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzSizes sizes;
    sizes.Note("data", size);
    const std::vector<std::uint8_t> input(data, data + size);
    const auto plan = tolvarin::rle::PlanEncoding(input);
    // Exactly the bound, so that ASan sees any write past it.
    std::vector<std::uint8_t> encoded(plan.bound);
    sizes.Note("bound", plan.bound);
    encoded.resize(tolvarin::rle::EncodeInto(input, plan.escape_byte, encoded));
    sizes.Note("encoded", encoded.size());
    FUZZ_CHECK(encoded == literal::RleCompress(input));

    std::vector<std::uint8_t> decoded(size);
    FUZZ_CHECK(tolvarin::rle::DecodeInto(encoded, decoded) == size);
    FUZZ_CHECK(decoded == input);
    return 0;
}
