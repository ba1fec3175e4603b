/*
 * Runs three groups of text helpers over literal bytes: checking UTF-8, folding the case of ASCII
 * letters, and quoting text for display. The tests share no state, and the two larger ones loop
 * over a local table, so a new case is usually one more row.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"

namespace vestibar {
namespace {

using namespace std::string_view_literals;

TEST(Utf8, AcceptsWellFormedTextOnly) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    // The last row splits its literal after \xff because a hex escape would otherwise swallow the
    // digits that follow.
    const Case cases[] = {
        {"", true},
        {"plain ASCII longer than one eight-byte word", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},                 // U+10FFFF
        {"\xed\x9f\xbf", true},                     // U+D7FF, just below the surrogates
        {"\xc0\xaf", false},                        // overlong "/"
        {"\xe0\x80\xaf", false},                    // overlong, three bytes
        {"\xed\xa0\x80", false},                    // a surrogate
        {"\xf4\x90\x80\x80", false},                // past U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"abcdefgh\xc3", false},                    // cut off after a whole ASCII word
        {"\xe2\x82", false},
        {"\x80", false},                            // a continuation byte alone
        {"\xc3\xa9\xc3", false},
        {"12345678\xff" "12345678", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
    const std::string_view two = "\xc3\xa9x";
    EXPECT_EQ(utf8_sequence_length(two.data(), two.data() + two.size()), 2u);
    // The end pointer cuts the two-byte sequence after its lead byte, so the length is 0 and
    // nothing past the end counts.
    EXPECT_EQ(utf8_sequence_length(two.data(), two.data() + 1), 0u);
}

TEST(Ascii, FoldsOnlyLettersAToZ) {
    EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
    EXPECT_TRUE(ascii_iequals("", ""));
    EXPECT_FALSE(ascii_iequals("true", "true "));
    EXPECT_FALSE(ascii_iequals("[", "{"));  // 0x5B and 0x7B differ by the case bit but are not letters
    EXPECT_FALSE(ascii_iequals("\xc3\x89", "\xc3\xa9"));  // É and é: not ASCII
    EXPECT_EQ(ascii_lower('Q'), 'q');
    EXPECT_EQ(ascii_upper('q'), 'Q');
    EXPECT_EQ(ascii_upper('@'), '@');
}

TEST(Quote, EscapesWhatWouldBreakALine) {
    struct Case {
        std::string_view text;
        std::string_view quoted;
    };
    // The sv suffix keeps the text after the embedded NUL, which a plain literal would lose.
    // U+0085 is a control character and is escaped, while U+00A0, a no-break space, passes
    // through.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"a\nb\r\tc", R"("a\nb\r\tc")"},
        {"nul\0end"sv, R"("nul\0end")"},
        {"\x1b[31m\x7f", R"("\u{1b}[31m\u{7f}")"},
        {"c1 \xc2\x85 but \xc2\xa0 stays", "\"c1 \\u{85} but \xc2\xa0 stays\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted);
}

}  // namespace
}  // namespace vestibar
