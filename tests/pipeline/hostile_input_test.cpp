// Oversized and malformed user text must pass through every pure stage with a sensible result.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "intent/fast_classifier.hpp"
#include "pipeline/context_compressor.hpp"
#include "pipeline/pipeline_stages.hpp"
#include "pipeline/tool_pre_selector.hpp"
#include "support/messages.hpp"

namespace vestibar {
namespace {

using test::user;

// The only words that ask for something stand at the very end, so a stage that looked at just the
// beginning would miss them. There is no line feed anywhere: the whole text is a single line.
std::string two_mib_text() {
    std::string text;
    while (text.size() < 2 * 1024 * 1024) text += "Ünïcödé filler without keywords, ";
    return text + "how many files are in src? list them";
}

std::string hundred_thousand_lines() {
    std::string text;
    for (int i = 0; i < 100'000; ++i) text += "row\r\n";
    return text;
}

// Stray continuation bytes, overlong forms, surrogates, code points past U+10FFFF, and a NUL.
const std::string kInvalidUtf8 = std::string("\x80\xbf\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xff", 12) +
                                 std::string(1, '\0') + "LIST SRC\xe2\x82\n\xf0\x9f\x98";

TEST(HostileInput, LargeUserText) {
    const std::vector<ChatMessage> messages = {user(two_mib_text())};
    EXPECT_EQ(FastClassifier::classify_fast(messages).intent, Intent::SHELL);
    EXPECT_EQ(ToolPreSelector(ToolExecutionConfig{}).extract_commands(messages),
              (std::vector<LocalCommand>{{"ls", {"-la", "src"}}, {"find", {".", "-type", "f"}}}));
    // The cap counts lines, not bytes, so one line of over 2 MiB passes uncut.
    EXPECT_EQ(ContextCompressor(TextCompressionConfig{}).compress(messages[0].text_content()),
              messages[0].text_content());
}

TEST(HostileInput, HundredThousandLines) {
    const std::string text = hundred_thousand_lines();
    const auto compressed = ContextCompressor(TextCompressionConfig{}).compress(text);
    // The notice gives the full count although only 20 lines are kept, and those lose their
    // carriage returns.
    std::string expected = "[Output truncated: 100000 lines -> showing first 20]\n";
    for (int i = 0; i < 20; ++i) expected += "row\n";
    EXPECT_EQ(compressed, expected);

    const std::vector<ChatMessage> messages = {user(text)};
    EXPECT_EQ(FastClassifier::classify_fast(messages).reasoning, "No patterns matched, using default");
    EXPECT_TRUE(ToolPreSelector(ToolExecutionConfig{}).extract_commands(messages).empty());

    // The default classification must lead to a route that compresses, since a local route would
    // hand the 100,000 lines back unchanged.
    const auto result = PipelineStages(Config{}).finish(FastClassifier::classify_fast(messages), {messages, {}, {}});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->messages[0].content, MessageContent(expected));
}

// A NUL and invalid bytes stand before "LIST SRC". Finding ls -la src shows that command
// extraction reads past them and ignores case, while the classifier still answers UNKNOWN.
TEST(HostileInput, InvalidUtf8) {
    const std::vector<ChatMessage> messages = {user(kInvalidUtf8)};
    EXPECT_EQ(FastClassifier::classify_fast(messages).intent, Intent::UNKNOWN);
    EXPECT_EQ(ToolPreSelector(ToolExecutionConfig{}).extract_commands(messages),
              (std::vector<LocalCommand>{{"ls", {"-la", "src"}}}));
    // Compression works on bytes: the text is kept exactly, invalid sequences included.
    EXPECT_EQ(ContextCompressor(TextCompressionConfig{}).compress(kInvalidUtf8), kInvalidUtf8);
}

}  // namespace
}  // namespace vestibar
