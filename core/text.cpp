#include "text.h"

namespace kyrane {

std::string ZeroPadLeft(std::string_view text, std::size_t width)
{
    std::string result;
    if (text.size() < width)
        result.assign(width - text.size(), '0');
    result.append(text);
    return result;
}

bool parseDecimal(std::string_view text, std::uint32_t& value, std::uint32_t max)
{
    if (text.empty())
        return false;
    // Accumulated by hand: no sign, no blanks, no base prefix, and "08" is eight.
    std::uint64_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + static_cast<std::uint64_t>(c - '0');
        if (result > max)
            return false;
    }
    value = static_cast<std::uint32_t>(result);
    return true;
}

} // namespace kyrane
