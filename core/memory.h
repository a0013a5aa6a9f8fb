#pragma once

#include <cstddef>

namespace kyrane {

/// Asks for transparent huge pages under a large block about to be filled: filling millions of
/// measures otherwise costs one page fault per 4 KiB, a large part of a load's time on a virtual
/// machine. Only the 2 MiB-aligned inside of the block is advised; the advice is a hint and may
/// be ignored.
void adviseHugePages(const void* data, std::size_t bytes);

/// A block of one huge page (2 MiB), aligned to it and advised: its first touch costs one page
/// fault instead of 512. Made on first use; null when the system gives no memory.
class HugePageBlock {
public:
    static constexpr std::size_t Bytes = std::size_t { 2 } << 20;

    HugePageBlock() = default;
    ~HugePageBlock();
    HugePageBlock(const HugePageBlock&) = delete;
    HugePageBlock& operator=(const HugePageBlock&) = delete;

    char* data();

private:
    char* m_data = nullptr;
};

} // namespace kyrane
