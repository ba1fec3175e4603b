// ASCII letter case, for the names and tokens of protocols (header names, media types, intent names,
// log levels): only A-Z and a-z are folded, every other byte is compared as it is.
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

}  // namespace vestibar
