#include "memory.h"

#include <cstdint>
#include <sys/mman.h>

namespace kyrane {

void adviseHugePages(const void* data, std::size_t bytes)
{
    constexpr std::uintptr_t HugePage = std::uintptr_t { 2 } << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + HugePage - 1) & ~(HugePage - 1);
    const std::uintptr_t end = (start + bytes) & ~(HugePage - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

HugePageBlock::~HugePageBlock()
{
    if (m_data)
        ::munmap(m_data, Bytes);
}

char* HugePageBlock::data()
{
    if (m_data)
        return m_data;
    // Twice the size is mapped so that an aligned block lies inside; the rest is given back.
    void* map =
        ::mmap(nullptr, 2 * Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(map);
    const std::uintptr_t aligned = (start + Bytes - 1) & ~std::uintptr_t { Bytes - 1 };
    if (aligned > start)
        ::munmap(map, aligned - start);
    const std::uintptr_t tail = start + 2 * Bytes - (aligned + Bytes);
    if (tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + Bytes), tail);
    m_data = reinterpret_cast<char*>(aligned);
    ::madvise(m_data, Bytes, MADV_HUGEPAGE);
    return m_data;
}

} // namespace kyrane
