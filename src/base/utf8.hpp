// UTF-8 validity, the one check every reader of outside text uses: no overlong forms, no UTF-16
// surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace vestibar {

// Length of the well-formed sequence that starts at `p` with a byte from 0x80 up; 0 when it is
// malformed or cut off by `end`. Inline: the JSON reader calls it for every non-ASCII character.
inline std::size_t utf8_sequence_length(const char* p, const char* end) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const unsigned char c = u[0];
    std::size_t n;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, low = 0xA0;
    else if (c == 0xED) n = 3, high = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, low = 0x90;
    else if (c == 0xF4) n = 4, high = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else return 0;
    if (static_cast<std::size_t>(end - p) < n) return 0;
    if (u[1] < low || u[1] > high) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (u[k] < 0x80 || u[k] > 0xBF) return 0;
    return n;
}

// Whether all of `bytes` is well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

// The longest prefix of well-formed `text` that has at most `limit` bytes and does not cut a character.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

}  // namespace vestibar
