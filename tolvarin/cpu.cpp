#include "cpu.hpp"

#include <cstdlib>
#include <cstring>

#if defined(TOLVARIN_X86)
#include <cpuid.h>
#endif

namespace tolvarin::cpu {
namespace {

struct Features {
    bool sse2 = false;
    bool avx2 = false;
};

#if defined(TOLVARIN_X86) && !defined(TOLVARIN_PORTABLE)
// The extended control register XCR0: which register states the operating
// system saves on a context switch. Only valid when cpuid reports OSXSAVE.
std::uint64_t ReadXcr0() noexcept {
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return std::uint64_t{hi} << 32 | lo;
}

Features AskProcessor() noexcept {
    Features f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // __get_cpuid checks first that the instruction exists (it may not on an
    // old 32-bit processor) and that the leaf is within range.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return f;
    f.sse2 = (edx & bit_SSE2) != 0;
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    const bool avx = (ecx & bit_AVX) != 0;
    // The operating system must save both the SSE (bit 1) and the upper AVX
    // (bit 2) halves of the registers.
    const bool os_saves_avx = osxsave && (ReadXcr0() & 0x6) == 0x6;
    if (f.sse2 && avx && os_saves_avx && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
        // The AVX2 variant may also use BMI2's shifts: every processor
        // with AVX2 that this library expects has both.
        f.avx2 = (ebx & bit_AVX2) != 0 && (ebx & bit_BMI2) != 0;
    }
    return f;
}
#else
Features AskProcessor() noexcept { return {}; }
#endif

struct Choice {
    Features features;
    CpuVariant active = CpuVariant::kPortable;
    bool requested = false;
    char requested_name[32] = {};
};

bool Supports(const Features& f, CpuVariant variant) noexcept {
    switch (variant) {
        case CpuVariant::kPortable: return true;
        case CpuVariant::kSse2: return f.sse2;
        case CpuVariant::kAvx2: return f.avx2;
    }
    return false;
}

Choice Choose() noexcept {
    Choice c;
    c.features = AskProcessor();
    for (CpuVariant v : kAllVariants) {
        if (Supports(c.features, v)) c.active = v;
    }
    if (const char* text = std::getenv("TOLVARIN_CPU"); text != nullptr) {
        c.requested = true;
        std::strncpy(c.requested_name, text, sizeof c.requested_name - 1);
        const std::optional<CpuVariant> wanted = ParseVariantName(text);
        if (wanted.has_value() && Supports(c.features, *wanted)) c.active = *wanted;
    }
    return c;
}

const Choice& TheChoice() noexcept {
    static const Choice choice = Choose();
    return choice;
}

}  // namespace

CpuVariant ActiveVariant() noexcept { return TheChoice().active; }

const char* VariantName(CpuVariant variant) noexcept {
    switch (variant) {
        case CpuVariant::kPortable: return "portable";
        case CpuVariant::kSse2: return "sse2";
        case CpuVariant::kAvx2: return "avx2";
    }
    return "unknown";
}

std::optional<CpuVariant> ParseVariantName(std::string_view name) noexcept {
    for (CpuVariant v : kAllVariants) {
        if (name == VariantName(v)) return v;
    }
    return std::nullopt;
}

bool IsSupported(CpuVariant variant) noexcept { return Supports(TheChoice().features, variant); }

const char* RequestedVariantName() noexcept {
    const Choice& c = TheChoice();
    return c.requested ? c.requested_name : nullptr;
}

}  // namespace tolvarin::cpu
