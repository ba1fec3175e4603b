// ASCII letter case, for the names and tokens of protocols (header names, media types, intent names,
// log levels): only A-Z and a-z are folded, every other byte is compared as it is.
// And the check a header value passes before it is written into a head.
#pragma once

#include <string_view>

namespace vestibar {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

// Same length, and equal byte for byte once A-Z are mapped to a-z.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

constexpr bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
    return ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// No control character but the horizontal tab: a header value that cannot end or split a line of an
// HTTP head, whatever else it holds (bytes past ASCII included).
constexpr bool is_safe_field_value(std::string_view value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
    }
    return true;
}

}  // namespace vestibar
