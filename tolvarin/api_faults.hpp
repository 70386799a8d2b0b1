// Errors of the C++ interface that more than one of its source files throws,
// so that every form of a coding words its faults alike.
#ifndef TOLVARIN_API_FAULTS_HPP
#define TOLVARIN_API_FAULTS_HPP

#include <cstddef>
#include <cstdint>

#include "tolvarin.hpp"

namespace tolvarin {

// The unpacking fault of `symbol` (counted from 0), which starts at `bit`,
// out of `count` symbols from a stream of `stream_bytes` bytes.
HuffmanError UnpackError(HuffmanFaultKind kind, std::uint64_t symbol, std::uint64_t bit, std::uint64_t count,
                         std::uint64_t stream_bytes);

}  // namespace tolvarin

#endif  // TOLVARIN_API_FAULTS_HPP
