/*
 * Checks how long texts are cut by line count and which chat messages this applies to. compress()
 * returns a text within the cap unchanged; a longer one becomes a notice followed by the first
 * lines up to the cap. compress_messages() applies this to user messages and hands back one
 * message for each it was given, in the same order. Content made of plain text parts is joined
 * before cutting, while content holding anything else is cut part by part.
 */
#include "pipeline/context_compressor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vestibar {
namespace {

std::string numbered_lines(int count, std::string_view ending = "\n") {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + std::string(ending);
    return text;
}

// max_files_in_listing is the number of lines a text may have before it is cut; the other settings
// keep their defaults.
ContextCompressor compressor_with_cap(std::uint64_t cap) {
    TextCompressionConfig config;
    config.max_files_in_listing = cap;
    return ContextCompressor(config);
}

TEST(ContextCompressor, CutsLongTextsBehindANotice) {
    const ContextCompressor defaults{TextCompressionConfig{}};
    const std::string twenty = numbered_lines(20);
    const std::string notice = "[Output truncated: 21 lines -> showing first 20]\n";
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"20 lines", twenty, twenty},
        {"20 lines, no final line feed", twenty.substr(0, twenty.size() - 1), twenty.substr(0, twenty.size() - 1)},
        {"21 lines", numbered_lines(21), notice + twenty},
        {"21 lines, no final line feed", numbered_lines(20) + "line 21", notice + twenty},
        {"25 CRLF lines lose their carriage returns", numbered_lines(25, "\r\n"),
         "[Output truncated: 25 lines -> showing first 20]\n" + twenty},
        {"10 CRLF lines are kept as they are", numbered_lines(10, "\r\n"), numbered_lines(10, "\r\n")},
        {"empty lines count", std::string(21, '\n'), notice + std::string(20, '\n')},
        // Only a carriage return right before a line feed belongs to the line ending.
        {"other carriage returns stay", numbered_lines(21, "\r\r\n"), notice + numbered_lines(20, "\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(defaults.compress(c.input), c.expected);
    }
}

TEST(ContextCompressor, CapOfZeroLeavesOnlyTheNotice) {
    const auto compressor = compressor_with_cap(0);
    EXPECT_EQ(compressor.compress("one line"), "[Output truncated: 1 lines -> showing first 0]\n");
    EXPECT_EQ(compressor.compress("a\nb\n"), "[Output truncated: 2 lines -> showing first 0]\n");
    // An empty text has zero lines, which is not above a cap of zero, so it gets no notice.
    EXPECT_EQ(compressor.compress(""), "");
}

TEST(ContextCompressor, OnlyUserMessagesAreCompressed) {
    const auto compressor = compressor_with_cap(2);
    // Five lines are well over the cap of 2, so an unchanged message shows that its role protected
    // it, not its size.
    ChatMessage system{MessageRole::system, MessageContent(numbered_lines(5)), std::nullopt, std::nullopt,
                       std::nullopt};
    ChatMessage developer{MessageRole::developer, MessageContent(numbered_lines(5)), std::nullopt, std::nullopt,
                          std::nullopt};
    ChatMessage parts{MessageRole::user,
                      MessageContent(MessageContent::Parts{TextPart{"a"}, ImagePart{{"x.png", "low"}}, TextPart{"b"}}),
                      "dev", "call-1", std::vector<ToolCall>{{"call-1", "function", {"ls", "{}"}}}};
    // The last field holds further JSON members as raw text; they must survive when the content is
    // replaced.
    ChatMessage long_user{MessageRole::user, MessageContent(numbered_lines(3)), std::nullopt, std::nullopt,
                          std::nullopt, R"(,"x":1)"};
    ChatMessage assistant{MessageRole::assistant, MessageContent(numbered_lines(500)), std::nullopt, std::nullopt,
                          std::nullopt};
    ChatMessage tool_turn{MessageRole::assistant, std::nullopt, std::nullopt, std::nullopt,
                          std::vector<ToolCall>{{"call-2", "function", {"find", "{\"path\":\".\"}"}}}};
    ChatMessage tool{MessageRole::tool, MessageContent(numbered_lines(500)), std::nullopt, "call-2", std::nullopt};
    ChatMessage no_content{MessageRole::user, std::nullopt, std::nullopt, std::nullopt, std::nullopt};

    const auto out =
        compress_messages(compressor, {system, parts, long_user, assistant, tool_turn, tool, no_content, developer});
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[0], system);
    // Parts with an image keep their form so that the image still reaches the upstream.
    EXPECT_EQ(out[1], parts);
    EXPECT_EQ(out[2].content, MessageContent("[Output truncated: 3 lines -> showing first 2]\nline 1\nline 2\n"));
    EXPECT_EQ(out[2].unknown_members, R"(,"x":1)");
    EXPECT_EQ(out[3], assistant);
    EXPECT_EQ(out[4], tool_turn);
    EXPECT_EQ(out[5], tool);
    // A user message without content comes out with an empty text, not with its content still
    // absent.
    EXPECT_EQ(out[6], (ChatMessage{MessageRole::user, MessageContent(""), std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(out[7], developer);
}

TEST(ContextCompressor, PlainTextPartsBecomeOneTextAndEveryOtherPartIsKept) {
    const auto compressor = compressor_with_cap(2);
    // The parts have one and two lines, each within the cap. Joined with a line feed they make
    // "a\nb\nc", three lines, so the expected notice shows that joining comes before counting.
    ChatMessage texts{MessageRole::user, MessageContent(MessageContent::Parts{TextPart{"a"}, TextPart{"b\nc"}}),
                      std::nullopt, std::nullopt, std::nullopt};
    // The text parts have three lines and one. The notice must say 3 and "short" must stay, so
    // each part is measured alone.
    ChatMessage with_image{
        MessageRole::user,
        MessageContent(MessageContent::Parts{TextPart{numbered_lines(3)}, ImagePart{{"data:image/png;base64,AA", std::nullopt}},
                                             TextPart{"short"}}),
        std::nullopt, std::nullopt, std::nullopt};
    // A part of a type without its own struct is carried as its raw JSON and must come back
    // identical.
    const ContentPart audio = OtherPart{"input_audio", R"({"type":"input_audio","input_audio":{"data":"AA"}})"};
    ChatMessage with_audio{MessageRole::user, MessageContent(MessageContent::Parts{audio, TextPart{numbered_lines(3)}}),
                           std::nullopt, std::nullopt, std::nullopt};
    // A cache mark on a text part would be lost in a joined text.
    ChatMessage marked{MessageRole::user,
                       MessageContent(MessageContent::Parts{TextPart{numbered_lines(3), R"(,"cache_control":{})"},
                                                            TextPart{"b"}}),
                       std::nullopt, std::nullopt, std::nullopt};
    const auto out = compress_messages(compressor, {texts, with_image, with_audio, marked});
    const std::string cut = "[Output truncated: 3 lines -> showing first 2]\nline 1\nline 2\n";
    EXPECT_EQ(out[0].content, MessageContent("[Output truncated: 3 lines -> showing first 2]\na\nb\n"));
    EXPECT_EQ(out[1].content,
              MessageContent(MessageContent::Parts{TextPart{cut}, ImagePart{{"data:image/png;base64,AA", std::nullopt}},
                                                   TextPart{"short"}}));
    EXPECT_EQ(out[2].content, MessageContent(MessageContent::Parts{audio, TextPart{cut}}));
    // The marked text is cut inside its part, which keeps its mark, and "b" stays a separate part.
    EXPECT_EQ(out[3].content,
              MessageContent(MessageContent::Parts{TextPart{cut, R"(,"cache_control":{})"}, TextPart{"b"}}));
}

}  // namespace
}  // namespace vestibar
