// The choice of processor variant: the names TOLVARIN_CPU takes, what the
// processor is found to support, and that a request is honoured exactly when
// the processor can run it. ctest runs the oracle suites once per variant
// (tests/CMakeLists.txt); the environment below skips a run whose variant
// this processor lacks, and says so, instead of silently testing another.
#include <gtest/gtest.h>

#include <cstdio>

#include "cpu.hpp"

namespace {

using tolvarin::cpu::CpuVariant;

class RequestedVariant : public testing::Environment {
public:
    void SetUp() override {
        const char* requested = tolvarin::cpu::RequestedVariantName();
        if (requested == nullptr) return;
        const auto wanted = tolvarin::cpu::ParseVariantName(requested);
        // A misspelt request would otherwise test the default variant under
        // the requested one's name.
        ASSERT_TRUE(wanted.has_value()) << "TOLVARIN_CPU=" << requested << " names no variant";
        if (*wanted != tolvarin::cpu::ActiveVariant()) {
            std::fprintf(stderr, "TOLVARIN_CPU=%s: this processor cannot run it; skipping\n", requested);
            GTEST_SKIP();
        }
    }
};

[[maybe_unused]] testing::Environment* const requested_variant =
    testing::AddGlobalTestEnvironment(new RequestedVariant);

TEST(CpuDispatch, VariantNames) {
    for (CpuVariant v : tolvarin::cpu::kAllVariants) {
        EXPECT_EQ(tolvarin::cpu::ParseVariantName(tolvarin::cpu::VariantName(v)), v);
    }
    for (const char* bad : {"", "AVX2", "avx", "sse2 ", "avx512", "portable2"}) {
        EXPECT_FALSE(tolvarin::cpu::ParseVariantName(bad).has_value()) << '"' << bad << '"';
    }
}

TEST(CpuDispatch, ProcessorSupportAgreesWithTheCompilersProbe) {
    EXPECT_TRUE(tolvarin::cpu::IsSupported(CpuVariant::kPortable));
#if defined(TOLVARIN_PORTABLE)
    EXPECT_FALSE(tolvarin::cpu::IsSupported(CpuVariant::kSse2));
    EXPECT_FALSE(tolvarin::cpu::IsSupported(CpuVariant::kAvx2));
#elif defined(TOLVARIN_X86)
    // The compiler's own probe also checks that the system saves the AVX state.
    __builtin_cpu_init();
    EXPECT_EQ(tolvarin::cpu::IsSupported(CpuVariant::kSse2), __builtin_cpu_supports("sse2") != 0);
    EXPECT_EQ(tolvarin::cpu::IsSupported(CpuVariant::kAvx2), __builtin_cpu_supports("avx2") != 0);
#endif
}

TEST(CpuDispatch, ActiveVariantIsTheRequestOrTheBestSupported) {
    const CpuVariant active = tolvarin::cpu::ActiveVariant();
    EXPECT_TRUE(tolvarin::cpu::IsSupported(active));
    CpuVariant best = CpuVariant::kPortable;
    for (CpuVariant v : tolvarin::cpu::kAllVariants) {
        if (tolvarin::cpu::IsSupported(v)) best = v;
    }
    const char* requested = tolvarin::cpu::RequestedVariantName();
    const auto wanted = requested != nullptr ? tolvarin::cpu::ParseVariantName(requested) : std::nullopt;
    if (wanted.has_value() && tolvarin::cpu::IsSupported(*wanted)) {
        EXPECT_EQ(active, *wanted);
    } else {
        EXPECT_EQ(active, best);
    }
}

}  // namespace
