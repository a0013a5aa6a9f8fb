#pragma once

// The one way a fuzz target reports a broken invariant: a message, then abort(), which
// libFuzzer records as a crash with the input that caused it.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

namespace fuzz {

/// Prints bytes as C escapes, for the message of a failed comparison.
inline void dump(const char* label, std::string_view bytes)
{
    std::fprintf(stderr, "%s (%zu bytes): \"", label, bytes.size());
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && u != '"' && u != '\\')
            std::fputc(u, stderr);
        else
            std::fprintf(stderr, "\\x%02X", u);
    }
    std::fputs("\"\n", stderr);
}

} // namespace fuzz
