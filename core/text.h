#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kyrane {

/// Puts "0" characters in front of `text` until it is `width` characters long.
std::string ZeroPadLeft(std::string_view text, std::size_t width);

/// Reads an unsigned decimal number (digits only, base 10 even with leading zeros).
/// False for an empty text, any non-digit or a value above `max`.
bool parseDecimal(std::string_view text, std::uint32_t& value, std::uint32_t max = 0xFFFFFFFFu);

} // namespace kyrane
