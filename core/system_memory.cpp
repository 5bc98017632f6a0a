/*
 * Serves requests below 2 MiB from operator new and larger ones from mmap. No record of a buffer
 * is kept, so its release path is chosen again from the size and alignment the caller passes back,
 * which must be those of the allocation.
 */
#include "system_memory.hpp"

#include <cstddef>
#include <cstdint>
#include <new>

#include <sys/mman.h>

namespace lumindar {

namespace {

class SystemMemory final : public std::pmr::memory_resource {
    static constexpr std::size_t huge_page = 2 << 20;

    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        if (bytes < huge_page) {
            return alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? ::operator new(bytes)
                                                                : ::operator new(bytes, std::align_val_t{alignment});
        }
        void* mapped = mmap(nullptr, bytes + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            throw std::bad_alloc();
        }
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(mapped);
        // Rounds up to a multiple of 2 MiB: a start at 3 MiB becomes 4 MiB, and an aligned one
        // stays. The extra huge page mapped above leaves room for `bytes` after this shift.
        const std::uintptr_t aligned = (start + huge_page - 1) & ~std::uintptr_t{huge_page - 1};
        if (aligned != start) {
            munmap(mapped, aligned - start);
        }
        munmap(reinterpret_cast<void*>(aligned + bytes), start + huge_page - aligned);
        // The result is ignored because this is only a hint: if it is refused, the buffer works
        // with ordinary pages.
        madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
        return reinterpret_cast<void*>(aligned);
    }

    void do_deallocate(void* memory, std::size_t bytes, std::size_t alignment) noexcept override {
        if (bytes >= huge_page) {
            munmap(memory, bytes);
        } else if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
            ::operator delete(memory);
        } else {
            ::operator delete(memory, std::align_val_t{alignment});
        }
    }

    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

std::pmr::memory_resource* system_memory() {
    static SystemMemory memory;
    return &memory;
}

}  // namespace lumindar
