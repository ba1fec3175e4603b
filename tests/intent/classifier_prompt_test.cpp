/*
 * Pins the classifier's prompt texts and checks how a conversation becomes the prompt sent to the
 * model. The prompt is the system text, a "User request:" line and the text of the last user
 * message, and it is absent when that message has no content to send. For that case there is a
 * fixed UNKNOWN classification with zero confidence.
 */
#include "intent/classifier_prompt.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/messages.hpp"

namespace vestibar {
namespace {

using test::message;
using test::user;
using test::image;

// Splits at each line feed and keeps empty lines, so "a\n\nb" gives "a", "" and "b", and a
// trailing line feed would add one empty line.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        // On the last line end is npos, so the length is far too large; substr limits it to the
        // text that remains.
        lines.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return lines;
        start = end + 1;
    }
}

TEST(ClassifierPrompt, SystemPromptText) {
    // The total length guards the lines that are not compared below: a change to their length
    // shows up here.
    EXPECT_EQ(CLASSIFIER_SYSTEM_PROMPT.size(), 872u);
    const auto lines = lines_of(CLASSIFIER_SYSTEM_PROMPT);
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[0], "You are an intent classifier for a code assistant.");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[7],
              "- EXPLORATION: \"How does this work?\", \"Find where X is defined\", understanding codebases");
    EXPECT_EQ(lines[11], "");
    EXPECT_EQ(lines[13],
              "{\"intent\": \"CATEGORY\", \"confidence\": 0.0-1.0, \"reasoning\": \"brief explanation\", "
              "\"sub_intent\": optional}");
    EXPECT_EQ(lines[14], "");
    EXPECT_EQ(lines[15], "Only output the JSON, nothing else.");

    EXPECT_EQ(JSON_ONLY_SYSTEM_PROMPT, "You are a JSON-only response bot. Respond with valid JSON only, no markdown.");
    EXPECT_EQ(JSON_ONLY_SYSTEM_PROMPT.size(), 76u);
}

TEST(ClassifierPrompt, NothingToAskWithoutAUsableUserMessage) {
    // An earlier "list files" is no substitute: once the last user message is empty or has no
    // content, there is no prompt.
    const std::vector<std::pair<const char*, std::vector<ChatMessage>>> cases = {
        {"no messages", {}},
        {"no user message", {message(MessageRole::system, "be brief"), message(MessageRole::assistant, "hi")}},
        {"only a developer message", {message(MessageRole::developer, "list files")}},
        {"last user text empty", {user("list files"), user("")}},
        {"last user part list empty", {user("list files"), user(MessageContent::Parts{})}},
        {"last user content absent", {user("list files"), message(MessageRole::user, std::nullopt)}},
    };
    for (const auto& [name, messages] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(classification_prompt(messages).has_value());
    }
    const auto fixed = no_user_message_classification();
    // The extra parentheses keep the commas inside the braces from being taken as macro argument
    // separators.
    EXPECT_EQ(fixed, (IntentClassification{Intent::UNKNOWN, 0.0f, "No user message found", std::nullopt}));
}

TEST(ClassifierPrompt, WrapsTheLastUserTextUnchanged) {
    const std::string head = std::string(CLASSIFIER_SYSTEM_PROMPT) + "\n\nUser request:\n";
    // The text holds quotes, braces and a backslash followed by "n", which must all reach the
    // prompt without escaping or substitution.
    const std::vector<std::pair<const char*, std::vector<ChatMessage>>> cases = {
        {"plain text", {user("say \"hi\" {\\n}")}},
        {"assistant after the user", {user("say \"hi\" {\\n}"), message(MessageRole::assistant, "done")}},
        {"developer after the user", {user("say \"hi\" {\\n}"), message(MessageRole::developer, "be terse")}},
    };
    for (const auto& [name, messages] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(classification_prompt(messages), head + "say \"hi\" {\\n}");
    }
    // Non-text parts leave no trace, not even a blank line: "a", an image, audio and "b" give
    // "a\nb".
    const ContentPart audio = OtherPart{"input_audio", R"({"type":"input_audio","input_audio":{"data":"AA"}})"};
    EXPECT_EQ(classification_prompt({user(MessageContent::Parts{TextPart{"a"}, image(), audio, TextPart{"b"}})}),
              head + "a\nb");
    // An image alone still asks the model, with nothing after the request line.
    EXPECT_EQ(classification_prompt({user(MessageContent::Parts{image()})}), head);
}

}  // namespace
}  // namespace vestibar
