/*
 * Exercises the path from a model's chat response to an IntentClassification: the first choice's
 * text is taken, JSON is cut out of it, and its members are read. Replies that contain valid JSON
 * succeed even when members are missing or mistyped, with defaults filling the gaps, while text
 * that yields no valid JSON must give an error with a fixed prefix. The two helpers, parsed and
 * parse_error, each assert one of these outcomes so the tests can compare plain values.
 */
#include "intent/classification_reply.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vestibar {
namespace {

constexpr std::string_view kPrefix = "Failed to parse intent classification: ";

// A failed parse is recorded without stopping the test, and a default classification is returned
// so the caller can carry on. The reply is cut to 200 bytes in the message because some tests pass
// replies of 10 MiB.
IntentClassification parsed(std::string_view reply) {
    auto result = parse_classification_response(reply);
    EXPECT_TRUE(result.ok()) << "reply: " << reply.substr(0, 200) << "\nerror: " << result.error();
    return result.ok() ? result.value() : IntentClassification{};
}

// An unexpected success returns an empty string, which then fails the callers' prefix checks as
// well.
std::string parse_error(std::string_view reply) {
    auto result = parse_classification_response(reply);
    EXPECT_FALSE(result.ok()) << "reply: " << reply.substr(0, 200);
    return result.ok() ? std::string() : result.error();
}

const IntentClassification kShell{Intent::SHELL, 0.95f, "lists files", std::nullopt};
// What valid JSON yields when it holds no usable member, such as the bare number 42 or an array.
const IntentClassification kEmpty{Intent::UNKNOWN, 0.0f, "No reasoning provided", std::nullopt};
constexpr const char* kShellJson = R"({"intent": "shell", "confidence": 0.95, "reasoning": "lists files"})";

TEST(ClassificationReply, CutsTheJsonOutOfTheReply) {
    // Prose on both sides of the fence must be dropped, leaving only the object between the fence
    // lines.
    const std::string fenced = std::string("Here you go:\n```json\n") + kShellJson + "\n```\nHope that helps.";
    const std::vector<std::pair<std::string, IntentClassification>> cases = {
        {kShellJson, kShell},
        {fenced, kShell},
        {std::string("Sure! ") + kShellJson + " Let me know.", kShell},
        {std::string("```json\n") + kShellJson, kShell},  // unclosed fence runs to the end
        // A fence with no bracket after it falls back to the first brace through the last.
        {std::string(kShellJson) + " ```json none", kShell},
        // Last "}" before the first "{": no brace span, so the bracket span is read.
        {"} [1] {", kEmpty},
        {"\u00a0\u3000 42 \u2028", kEmpty},  // Unicode white space around a bare value
        {"42", kEmpty},
        {"[1, 2]", kEmpty},
    };
    for (const auto& [reply, expected] : cases) {
        SCOPED_TRACE(reply);
        EXPECT_EQ(parsed(reply), expected);
    }
}

TEST(ClassificationReply, ReadsMembersTolerantly) {
    const std::vector<std::pair<std::string, IntentClassification>> cases = {
        {R"({"intent":"SIMPLECODE","confidence":1,"reasoning":"r","sub_intent":"regex"})",
         {Intent::SIMPLE_CODE, 1.0f, "r", "regex"}},
        {R"({"intent":"CODE","confidence":"0.9"})", kEmpty},
        {R"({"intent":7,"confidence":0.5,"reasoning":["x"],"sub_intent":null})", {Intent::UNKNOWN, 0.5f,
         "No reasoning provided", std::nullopt}},
        {R"({"intent":"Debug","confidence":1.5,"sub_intent":3})", {Intent::DEBUG, 1.5f, "No reasoning provided",
         std::nullopt}},
        {R"({"intent":"meta","confidence":-2,"sub_intent":{"a":1},"extra":true})", {Intent::META, -2.0f,
         "No reasoning provided", std::nullopt}},
        {R"({"intent":" SHELL","confidence":0.1})", {Intent::UNKNOWN, 0.1f, "No reasoning provided", std::nullopt}},
    };
    for (const auto& [reply, expected] : cases) {
        SCOPED_TRACE(reply);
        EXPECT_EQ(parsed(reply), expected);
    }
}

// With two objects, the span from the first brace to the last takes in both, which is not a single
// JSON value, so the reply is refused instead of the first object being picked.
TEST(ClassificationReply, UnreadableRepliesAreErrors) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"plain prose", "It is a shell request."},
        {"array inside a fenced object wins over the brace",
         std::string("```json\n{\"intent\": \"SHELL\", \"ids\": [1]}\n```")},
        {"array after a closed fence wins over the fenced object",
         std::string("```json\n") + kShellJson + "\n```\nsee [note]"},
        {"two objects", R"({"intent":"SHELL"} {"intent":"META"})"},
        {"braces reversed, no brackets", "} nothing {"},
        {"invalid UTF-8 in a string", "{\"reasoning\":\"\xff\"}"},
        {"trailing comma", R"({"intent":"SHELL",})"},
    };
    for (const auto& [name, reply] : cases) {
        SCOPED_TRACE(name);
        const auto error = parse_error(reply);
        EXPECT_TRUE(error.starts_with(kPrefix)) << error;
        // The prefix alone is not enough; some detail has to follow it.
        EXPECT_GT(error.size(), kPrefix.size());
    }
    EXPECT_EQ(parse_error(""), std::string(kPrefix) + "incomplete JSON");
}

TEST(ClassificationReply, HugeAndDeeplyNestedReplies) {
    const std::string long_reasoning(10 * 1024 * 1024, 'a');
    // The raw literal ends with the opening quote of the reasoning string, and the last piece
    // closes both that string and the object.
    const auto big = parsed(R"({"intent":"REVIEW","confidence":0.9,"reasoning":")" + long_reasoning + "\"}");
    EXPECT_EQ(big.intent, Intent::REVIEW);
    EXPECT_EQ(big.reasoning.size(), long_reasoning.size());

    const std::string prose(10 * 1024 * 1024, 'z');
    EXPECT_TRUE(parse_error(prose).starts_with(kPrefix));

    // A parser that recursed once per level without a limit could exhaust the stack at a million
    // levels; an ordinary error is expected instead.
    const std::size_t depth = 1'000'000;
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_TRUE(parse_error(arrays).starts_with(kPrefix));
    std::string objects;
    // The innermost value is 1 and every brace is closed, so this text is well formed and only its
    // depth can cause the refusal.
    for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    EXPECT_TRUE(parse_error(objects).starts_with(kPrefix));
    EXPECT_TRUE(parse_error("```json\n" + std::string(depth, '[') + "\n```").starts_with(kPrefix));
}

TEST(ClassificationReply, ReplyTextIsTheFirstChoice) {
    ChatCompletionResponse response;
    // A response without choices gives empty text, not a failure.
    EXPECT_EQ(classification_reply_text(response), "");
    ChatCompletionChoice first;
    first.message.role = MessageRole::assistant;
    // Text parts are joined with a line feed, so "{" and "}" become "{\n}".
    first.message.content = MessageContent(MessageContent::Parts{TextPart{"{"}, TextPart{"}"}});
    ChatCompletionChoice second;
    second.message.content = MessageContent("ignored");
    response.choices = {first, second};
    EXPECT_EQ(classification_reply_text(response), "{\n}");
    // With the first choice's content gone the text is empty; the second choice, which still says
    // "ignored", is not used in its place.
    response.choices.front().message.content.reset();
    EXPECT_EQ(classification_reply_text(response), "");
}

}  // namespace
}  // namespace vestibar
