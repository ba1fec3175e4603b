#include "types/unicode.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vestibar {
namespace {

struct CaseCase {
    std::string text;
    std::string lower;
    std::string upper;
};

// Full mappings, where one code point may become several, and context (final sigma).
TEST(Unicode, MapsCaseWithTheFullMappings) {
    const CaseCase cases[] = {
        {"MiXeD 42_-", "mixed 42_-", "MIXED 42_-"},
        {"Straße", "straße", "STRASSE"},
        {"İstanbul", "i\u0307stanbul", "İSTANBUL"},
        {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},
        {"ΣΑΣ σας", "σας σας", "ΣΑΣ ΣΑΣ"},
        {"ǅemal ﬁle", "ǆemal ﬁle", "ǄEMAL FILE"},
        {"日本語 ABC", "日本語 abc", "日本語 ABC"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unicode::to_lower(c.text), c.lower) << c.text;
        EXPECT_EQ(unicode::to_upper(c.text), c.upper) << c.text;
    }
}

TEST(Unicode, TrimsWhiteSpaceCodePointsAndStopsAtMalformedText) {
    const std::pair<std::string, std::string> cases[] = {
        {" \t\r\n x y \f\v", "x y"},
        {"\u00a0\u3000\u2028x\u2029\u205f\u0085", "x"},
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not White_Space
        {"\x1fx\x1c", "\x1fx\x1c"},          // neither are the ASCII separators
        {" \xe3\x80 x", "\xe3\x80 x"},        // a cut sequence stops the trim at the front
        {"x \x80 ", "x \x80"},               // and a stray continuation byte at the back
        {"\u3000\u3000", ""},
        {"", ""},
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(unicode::trim_white_space(text), trimmed) << text;
}

}  // namespace
}  // namespace vestibar
