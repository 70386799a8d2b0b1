// Linked into every libFuzzer program (the replay programs check the same
// in their main): a run asked for a processor variant
// (TOLVARIN_CPU) that this machine or build cannot run would fuzz another
// variant under its name. Such a run ends at once with status 77, which
// scripts/fuzz reports as skipped.
#include <cstdio>
#include <cstdlib>

#include "cpu.hpp"

namespace {

struct VariantCheck {
    VariantCheck() {
        const char* requested = tolvarin::cpu::RequestedVariantName();
        if (requested == nullptr) return;
        const auto wanted = tolvarin::cpu::ParseVariantName(requested);
        if (!wanted) {
            std::fprintf(stderr, "TOLVARIN_CPU=%s names no variant\n", requested);
            std::exit(2);
        }
        if (*wanted != tolvarin::cpu::ActiveVariant()) {
            std::fprintf(stderr, "TOLVARIN_CPU=%s: this processor cannot run it\n", requested);
            std::exit(77);
        }
    }
};
const VariantCheck variant_check;

}  // namespace
