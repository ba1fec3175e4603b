/*
 * Pins down how message content made of plain text or of parts flattens to one string, and that
 * substring search gives answers matching that flattened text.
 */
#include <gtest/gtest.h>

#include "types/chat.hpp"

namespace vestibar {
namespace {

TEST(MessageText, JoinsTextPartsWithOneLineFeed) {
    const MessageContent mixed(MessageContent::Parts{TextPart{"a"}, ImagePart{ImageUrl{"data:x", {}}}, TextPart{"b"}});
    // The image between the two texts adds nothing, not even a second line feed.
    EXPECT_EQ(mixed.text_content(), "a\nb");
    EXPECT_EQ(MessageContent("plain\ntext").text_content(), "plain\ntext");
    EXPECT_EQ(MessageContent(MessageContent::Parts{ImagePart{ImageUrl{"u", {}}}}).text_content(), "");
    EXPECT_EQ(MessageContent(MessageContent::Parts{}).text_content(), "");
    // Empty text parts still count: two of them give one separator, hence "\n" rather than "".
    EXPECT_EQ(MessageContent(MessageContent::Parts{TextPart{""}, TextPart{""}}).text_content(), "\n");
    EXPECT_EQ((ChatMessage{MessageRole::assistant, std::nullopt, {}, {}, {}}.text_content()), "");
}

TEST(MessageText, ContainsComparesBytesExactly) {
    const MessageContent mixed(MessageContent::Parts{TextPart{"a"}, ImagePart{ImageUrl{"data:x", {}}}, TextPart{"b"}});
    struct Case {
        const char* needle;
        bool found;
    };
    // "a\nb" matches across the join while "ab" does not, and "data" occurs only in the image's
    // URL, which is not searched.
    for (const auto& c : {Case{"A", false}, Case{"a", true}, Case{"a\nb", true}, Case{"ab", false},
                          Case{"data", false}, Case{"", true}}) {
        SCOPED_TRACE(c.needle);
        EXPECT_EQ(mixed.contains(c.needle), c.found);
    }
    EXPECT_TRUE(MessageContent("").contains(""));
    EXPECT_FALSE(MessageContent("Run ls").contains("run"));
}

}  // namespace
}  // namespace vestibar
