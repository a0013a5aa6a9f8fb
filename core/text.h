#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kyrane {

/// Puts "0" characters in front of `text` until it is `width` characters long.
std::string ZeroPadLeft(std::string_view text, std::size_t width);

/// Reads an unsigned decimal number (digits only, base 10 even with leading zeros).
/// False for an empty text, any non-digit or a value above `max`.
bool parseDecimal(std::string_view text, std::uint32_t& value, std::uint32_t max = 0xFFFFFFFFu);

/// A command-line count: digits only, base 10 ("010" is ten), from 1 to `max`; empty otherwise.
std::optional<int> parsePositive(std::string_view text, int max = 0x7FFFFFFF);

/// Width and height of "WxH", each from 1 to `maxSide` pixels; empty otherwise.
struct ImageSize {
    int width = 0;
    int height = 0;
};
std::optional<ImageSize> parseImageSize(std::string_view text, int maxSide);

/// `text` for a message: every byte that is not printable ASCII is written as "\xNN", so binary
/// content never reaches a terminal or a label. With `keepUtf8`, bytes from 0x80 up stay as they
/// are (file names in UTF-8); control bytes are escaped either way.
std::string printableText(std::string_view text, bool keepUtf8 = false);

/// `text` as one field of a ";"-separated table: as it is, or, when it holds a ";", a double
/// quote or a line end, between double quotes with each of its own doubled (as spreadsheets read
/// CSV), so a site or a file name never shifts the columns after it nor starts a row.
std::string tableField(std::string_view text);

/// "1 night", "3 nights": `count` and the word that goes with it.
std::string countText(std::uint64_t count, std::string_view one, std::string_view many);

/// `utf8` in ASCII for formats that carry nothing else: Latin letters lose their accents
/// ("Zürich" gives "Zurich", "ß" "ss", "Œ" "OE"), typographic quotes and dashes become their plain
/// forms, and any other character (or a byte that is not UTF-8) becomes `other`.
std::string asciiText(std::string_view utf8, char other = '_');

} // namespace kyrane
