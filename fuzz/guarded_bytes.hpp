// Bytes that end exactly where an inaccessible page begins, for fuzz targets
// that hand buffers across the C boundary: reading or writing one byte past
// them faults at once, whatever the sanitizers see. Inputs can be made
// read-only, so that a write into them faults too. Linux only.
#ifndef TOLVARIN_FUZZ_GUARDED_BYTES_HPP
#define TOLVARIN_FUZZ_GUARDED_BYTES_HPP

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace fuzz {

class GuardedBytes {
public:
    // `size` bytes copied from `from` (zeros when it is null).
    GuardedBytes(const void* from, std::size_t size) : size_(size) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t pages = (size + page - 1) / page;
        mapped_ = (pages + 1) * page;
        void* base = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) std::abort();
        base_ = static_cast<std::uint8_t*>(base);
        if (mprotect(base_ + pages * page, page, PROT_NONE) != 0) std::abort();
        data_ = base_ + pages * page - size;
        if (from != nullptr && size != 0) std::memcpy(data_, from, size);
    }
    ~GuardedBytes() { munmap(base_, mapped_); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    void MakeReadOnly() {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        if (mapped_ > page && mprotect(base_, mapped_ - page, PROT_READ) != 0) std::abort();
    }
    std::uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    std::size_t mapped_ = 0;
    std::uint8_t* base_ = nullptr;
    std::uint8_t* data_ = nullptr;
};

}  // namespace fuzz

#endif  // TOLVARIN_FUZZ_GUARDED_BYTES_HPP
