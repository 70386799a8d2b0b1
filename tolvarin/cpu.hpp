// Run-time choice of the code paths for the hot loops. The codecs compile
// each loop once per variant, side by side, with the variant's target
// attribute (TOLVARIN_TARGET_SSE2, TOLVARIN_TARGET_AVX2), and pick one through
// ActiveVariant(). The processor is asked once, on first use: cpuid for the
// instruction sets, and xgetbv for whether the operating system saves the
// AVX registers. The choice then holds for the life of the process.
//
// Forcing a variant:
//   - the CMake option TOLVARIN_PORTABLE builds a library that only ever runs
//     the portable path (no vector instruction is ever executed);
//   - the environment variable TOLVARIN_CPU=portable|sse2|avx2, read once on
//     first use, asks for that variant, for tests and benchmarks. A variant
//     that this processor (or this build) cannot run is never chosen: the
//     library then falls back to the best one it can run, silently; tests and
//     benchmarks compare RequestedVariantName() with the active variant and
//     say so themselves.
//
// Internal to the library: none of this is exported from the shared library.
#ifndef TOLVARIN_CPU_HPP
#define TOLVARIN_CPU_HPP

#include <cstdint>
#include <optional>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#define TOLVARIN_X86 1
// The 32-bit Windows build's baseline has no SSE2; x86-64's always has it.
#define TOLVARIN_TARGET_SSE2 __attribute__((target("sse2")))
#define TOLVARIN_TARGET_AVX2 __attribute__((target("avx2")))
// The AVX2 variant's processors also have BMI2 (ActiveVariant checks it).
#define TOLVARIN_TARGET_AVX2_BMI2 __attribute__((target("avx2,bmi2")))
#endif

namespace tolvarin::cpu {

// In order of preference: a later variant runs wherever it is supported and
// is expected to be faster there.
enum class CpuVariant : std::uint8_t { kPortable, kSse2, kAvx2 };
inline constexpr CpuVariant kAllVariants[] = {CpuVariant::kPortable, CpuVariant::kSse2, CpuVariant::kAvx2};

// The variant that the hot loops run, chosen on the first call.
CpuVariant ActiveVariant() noexcept;

// "portable", "sse2", "avx2": the names TOLVARIN_CPU takes.
const char* VariantName(CpuVariant variant) noexcept;
std::optional<CpuVariant> ParseVariantName(std::string_view name) noexcept;

// Whether this processor, this operating system and this build can run the
// variant. kPortable always.
bool IsSupported(CpuVariant variant) noexcept;

// The text of TOLVARIN_CPU as read for the choice, or nullptr when it was not
// set. Lets tests and benchmarks report a request that was not honoured.
const char* RequestedVariantName() noexcept;

}  // namespace tolvarin::cpu

#endif  // TOLVARIN_CPU_HPP
