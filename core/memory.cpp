#include "memory.h"

#include <cstdint>
#include <fstream>
#include <sys/mman.h>
#include <unistd.h>

namespace kyrane {

namespace {

// The size of a transparent huge page: 2 MiB on amd64 and on arm64 with 4 KiB pages, but
// 32 MiB with 16 KiB pages and 512 MiB with 64 KiB pages, so it is read from the kernel once.
// 0 when the kernel has none (no transparent huge pages, or not Linux).
std::uintptr_t hugePageBytes()
{
    static const std::uintptr_t bytes = [] {
        std::ifstream in("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
        std::uint64_t size = 0;
        if (!(in >> size))
            return std::uintptr_t { 0 };
        const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        // Anything but a power of two that is a multiple of the page would misalign the advice.
        if (size == 0 || (size & (size - 1)) != 0 || page == 0 || size % page != 0)
            return std::uintptr_t { 0 };
        return static_cast<std::uintptr_t>(size);
    }();
    return bytes;
}

} // namespace

void adviseHugePages(const void* data, std::size_t bytes)
{
    const std::uintptr_t hugePage = hugePageBytes();
    if (hugePage == 0)
        return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + hugePage - 1) & ~(hugePage - 1);
    const std::uintptr_t end = (start + bytes) & ~(hugePage - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace kyrane
