/*
 * Stateless text routines that parse decimal numbers and rewrite strings to suit a message, a
 * table field or an ASCII-only format. The number readers are stacked: parseImageSize() relies on
 * parsePositive(), which relies on parseDecimal(), so one loop decides what counts as a number.
 * asciiText() takes code points from nextCodePoint() and looks accented letters up in
 * LatinLetters.
 */
#include "text.h"

namespace kyrane {

std::string ZeroPadLeft(std::string_view text, std::size_t width)
{
    std::string result;
    // A text already `width` or longer is kept whole. The test also keeps the unsigned subtraction
    // from wrapping round to a huge count.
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
        // `result` is at most `max`, a 32-bit number, before each multiplication, so the 64-bit
        // sum cannot overflow however many digits follow.
        result = result * 10 + static_cast<std::uint64_t>(c - '0');
        if (result > max)
            return false;
    }
    // Written only on success: after a refusal the caller's `value` is as it was.
    value = static_cast<std::uint32_t>(result);
    return true;
}

std::string printableText(std::string_view text, bool keepUtf8)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        // Plain char may be signed: without the cast, bytes from 0x80 up could be negative, miss
        // the `keepUtf8` test and index Hex before its start.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 32 && byte < 127) || (keepUtf8 && byte >= 128)) {
            result += c;
            continue;
        }
        result += "\\x";
        result += Hex[byte >> 4];
        result += Hex[byte & 15];
    }
    return result;
}

std::optional<int> parsePositive(std::string_view text, int max)
{
    std::uint32_t value = 0;
    // `max` is tested first because a negative one would turn into a huge unsigned limit. Zero
    // gets through parseDecimal() and is refused here.
    if (max < 1 || !parseDecimal(text, value, static_cast<std::uint32_t>(max)) || value < 1)
        return std::nullopt;
    return static_cast<int>(value);
}

std::optional<ImageSize> parseImageSize(std::string_view text, int maxSide)
{
    // "640x480" splits into 640 and 480. A second "x" stays in the right half and fails as a
    // non-digit; an empty half fails too.
    const std::size_t x = text.find('x');
    if (x == std::string_view::npos)
        return std::nullopt;
    const auto w = parsePositive(text.substr(0, x), maxSide);
    const auto h = parsePositive(text.substr(x + 1), maxSide);
    if (!w || !h)
        return std::nullopt;
    return ImageSize { *w, *h };
}

namespace {

// ASCII forms of U+00C0 to U+017F (Latin-1 letters and Latin Extended-A).
constexpr const char* LatinLetters[] = { "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E",
    "E", "I", "I", "I", "I", "D", "N", "O", "O", "O", "O", "O", "x", "O", "U", "U", "U", "U", "Y",
    "TH", "ss", "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", "/", "o", "u", "u", "u", "u", "y", "th", "y", "A", "a", "A",
    "a", "A", "a", "C", "c", "C", "c", "C", "c", "C", "c", "D", "d", "D", "d", "E", "e", "E", "e",
    "E", "e", "E", "e", "E", "e", "G", "g", "G", "g", "G", "g", "G", "g", "H", "h", "H", "h", "I",
    "i", "I", "i", "I", "i", "I", "i", "I", "i", "IJ", "ij", "J", "j", "K", "k", "k", "L", "l", "L",
    "l", "L", "l", "L", "l", "L", "l", "N", "n", "N", "n", "N", "n", "n", "N", "n", "O", "o", "O",
    "o", "O", "o", "OE", "oe", "R", "r", "R", "r", "R", "r", "S", "s", "S", "s", "S", "s", "S", "s",
    "T", "t", "T", "t", "T", "t", "U", "u", "U", "u", "U", "u", "U", "u", "U", "u", "U", "u", "W",
    "w", "Y", "y", "Y", "Z", "z", "Z", "z", "Z", "z", "s" };

// The next code point of `text` from `i` (moved past it); -1 for a byte that does not start a
// well-formed sequence (moved past that byte only).
long nextCodePoint(std::string_view text, std::size_t& i)
{
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80)
        return lead;
    int more = 0;
    long cp = 0;
    if ((lead & 0xE0) == 0xC0) {
        more = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        more = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        more = 3;
        cp = lead & 0x07;
    } else {
        return -1;
    }
    // `i` moves on only once the whole sequence has proved valid, so after a bad one the bytes
    // behind its lead are examined afresh.
    std::size_t j = i;
    for (int k = 0; k < more; ++k, ++j) {
        if (j >= text.size() || (static_cast<unsigned char>(text[j]) & 0xC0) != 0x80)
            return -1;
        // Each continuation byte adds six bits: C3 BC gives 3 * 64 + 60 = 0xFC, which is "ü".
        cp = (cp << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
    }
    // Overlong forms and surrogates are not characters.
    constexpr long least[] = { 0, 0x80, 0x800, 0x10000 };
    // `least` is indexed by the number of continuation bytes: C0 80 decodes to 0, below 0x80, and
    // is refused.
    if (cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    i = j;
    return cp;
}

} // namespace

std::string asciiText(std::string_view utf8, char other)
{
    std::string out;
    out.reserve(utf8.size());
    // No increment here: nextCodePoint() moves `i` by at least one byte, which ends the loop. Its
    // -1 matches no range below and so becomes `other`.
    for (std::size_t i = 0; i < utf8.size();) {
        const long cp = nextCodePoint(utf8, i);
        if (cp >= 0 && cp < 0x80)
            out += char(cp);
        else if (cp >= 0xC0 && cp < 0x180)
            out += LatinLetters[cp - 0xC0];
        else if (cp == 0x2018 || cp == 0x2019)
            out += '\'';
        else if (cp == 0x201C || cp == 0x201D)
            out += '"';
        else if (cp == 0x2013 || cp == 0x2014)
            out += '-';
        else if (cp == 0xA0)
            out += ' ';
        else
            out += other;
    }
    return out;
}

std::string tableField(std::string_view text)
{
    if (text.find_first_of(";\"\r\n") == std::string_view::npos)
        return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        // The extra quote goes in front of the original one: a"b becomes "a""b".
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string countText(std::uint64_t count, std::string_view one, std::string_view many)
{
    // Zero takes the plural: "0 nights".
    return std::to_string(count) + ' ' + std::string(count == 1 ? one : many);
}

} // namespace kyrane
