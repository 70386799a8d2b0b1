// Replays files (or every file of the folders given) through a fuzz target,
// so that committed seeds and found crashes run as ordinary tests without a
// fuzzing engine. Under TOLVARIN_CPU it replays with that processor variant
// of the codecs, and exits with 77 (skipped) when this processor lacks it.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "cpu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

static int Replay(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", file.string().c_str());
        return 1;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 0;
}

int main(int argc, char** argv) {
    const tolvarin::cpu::CpuVariant active = tolvarin::cpu::ActiveVariant();
    if (const char* requested = tolvarin::cpu::RequestedVariantName(); requested != nullptr) {
        const auto wanted = tolvarin::cpu::ParseVariantName(requested);
        if (!wanted.has_value()) {
            std::fprintf(stderr, "replay: TOLVARIN_CPU=%s names no variant\n", requested);
            return 1;
        }
        if (*wanted != active) {
            std::fprintf(stderr, "replay: TOLVARIN_CPU=%s: this processor cannot run it; skipping\n", requested);
            return 77;
        }
    }
    int failures = 0, count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file()) failures += Replay(entry.path()), ++count;
            }
        } else {
            failures += Replay(path), ++count;
        }
    }
    std::printf("replayed %d inputs with the %s code\n", count, tolvarin::cpu::VariantName(active));
    return failures == 0 && count > 0 ? 0 : 1;
}
