#include "types/unicode.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vestibar::unicode {
namespace {

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

template <typename AsciiMap, typename IcuMap>
std::string map_case(std::string_view s, AsciiMap ascii, IcuMap icu_map) {
    // ASCII text maps the same under the full mapping; skip ICU's UTF-16 round trip for it.
    if (is_ascii(s)) {
        std::string out(s);
        for (char& c : out) c = ascii(c);
        return out;
    }
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    icu_map(u);
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
    return map_case(
        utf8, [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; },
        [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

std::string to_upper(std::string_view utf8) {
    return map_case(
        utf8, [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; },
        [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

}  // namespace vestibar::unicode
