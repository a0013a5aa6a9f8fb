#pragma once

#include <cstddef>

namespace kyrane {

/// Asks for transparent huge pages under a large block about to be filled: filling millions of
/// measures otherwise costs one page fault per 4 KiB, a large part of a load's time on a virtual
/// machine. Only the inside of the block aligned to the kernel's huge page (2 MiB on amd64) is
/// advised; the advice is a hint and may be ignored.
void adviseHugePages(const void* data, std::size_t bytes);

} // namespace kyrane
