/*
 * Pins down the JSON bodies the server writes itself, the prompt token estimate, and the rules for
 * reading request headers. Bodies are compared as raw strings, so key order and spacing are part
 * of the contract. The estimate is a quarter of each message's text bytes, rounded down, then
 * summed. The header tests are tables of accepted and refused values, with an absent header kept
 * apart from an empty one.
 */
#include "server/replies.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vestibar {
namespace {

// Content is optional so that a message with none can be told from one whose part list is empty.
ChatMessage message(MessageRole role, std::optional<MessageContent> content) {
    ChatMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

// Keys stand in alphabetical order with no whitespace; adding, renaming or reordering a member
// breaks the comparison.
TEST(ReplyBodies, FixedBodiesAreByteExact) {
    EXPECT_EQ(health_body(), R"({"service":"vestibar","status":"healthy","version":"0.1.0"})");
    EXPECT_EQ(cached_route_body(),
              R"({"error":{"code":"CACHE_NOT_IMPLEMENTED","message":"Caching is not yet implemented"}})");
}

TEST(ReplyBodies, ModelListNamesTheLocalModel) {
    EXPECT_EQ(models_body("qwen2-vl-7b-instruct-q4_k_m"),
              R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model",)"
              R"("owned_by":"vestibar"}],"object":"list"})");
    // The name is a"b\c, so its quote and backslash must each come out escaped in the id.
    EXPECT_EQ(models_body("a\"b\\c"),
              R"({"data":[{"created":1700000000,"id":"a\"b\\c","object":"model","owned_by":"vestibar"}],)"
              R"("object":"list"})");
}

TEST(ReplyBodies, LocalReplyIsByteExact) {
    // The creation time and prompt count are passed in, which keeps the body repeatable; the total
    // is 3 + 8 = 11.
    EXPECT_EQ(local_reply_body("local-model", 1712345678, 3),
              R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Task handled locally )"
              R"(by VESTIBAR.","role":"assistant"}}],"created":1712345678,"id":"vestibar-local",)"
              R"("model":"local-model","object":"chat.completion",)"
              R"("usage":{"completion_tokens":8,"prompt_tokens":3,"total_tokens":11}})");
}

TEST(PromptEstimate, DividesEachMessageSeparately) {
    // 10 / 4 gives 2 and 7 / 4 gives 1, so 3 in all; dividing the joined 17 bytes would give 4.
    EXPECT_EQ(prompt_estimate({message(MessageRole::system, "0123456789"), message(MessageRole::user, "abcdefg")}),
              3u);
    EXPECT_EQ(prompt_estimate({}), 0u);
    // Byte length, not characters: "é" is two bytes, so 4 of them are 8 bytes.
    EXPECT_EQ(prompt_estimate({message(MessageRole::user, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9")}), 2u);
}

TEST(PromptEstimate, CountsTheTextOfPartsAndNothingForMissingContent) {
    const MessageContent parts(MessageContent::Parts{
        TextPart{"abc"}, ImagePart{ImageUrl{"http://img/x.png", std::nullopt}}, TextPart{"defg"}, TextPart{""}});
    const ChatMessage with_parts = message(MessageRole::user, parts);
    // "abc\ndefg\n" is 9 bytes.
    ASSERT_EQ(with_parts.text_content().size(), 9u);
    // 9 / 4 rounds down to 2. Any size from 8 to 11 would give the same, so the size assertion
    // above is what catches a change in how parts are joined.
    EXPECT_EQ(prompt_estimate({with_parts}), 2u);

    const MessageContent images_only(MessageContent::Parts{ImagePart{ImageUrl{"http://img/y.png", "low"}}});
    EXPECT_EQ(prompt_estimate({message(MessageRole::user, images_only),
                               message(MessageRole::assistant, std::nullopt),
                               message(MessageRole::user, MessageContent::Parts{})}),
              0u);
}

TEST(ModelName, IsAnEqualCopy) {
    EXPECT_EQ(modified_model_name("GPT-4o \xc3\xa9"), "GPT-4o \xc3\xa9");
    EXPECT_EQ(modified_model_name(""), "");
}

TEST(HeaderRules, ValueCharacterCheck) {
    struct Case {
        std::string_view value;
        bool ok;
    };
    // Tab and printable ASCII pass; other control characters, DEL and bytes from 0x80 up fail. The
    // NUL case needs its explicit length of 3, since a plain literal would end at "a" and pass.
    const std::vector<Case> cases = {
        {"Bearer sk-abc123", true},   {"", true},          {"a\tb", true},
        {" ~!@#$%^&*()_+{}|:<>?", true}, {"caf\xc3\xa9", false}, {"a\x7f", false},
        {"a\x1f", false},             {"a\nb", false},      {std::string_view("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(header_value_ok(c.value), c.ok) << c.value;
}

// A usable value keeps its doubled blanks and trailing tab, whatever its scheme. A value with a
// refused byte gives nullopt, just as an absent header does, while an empty one stays an empty
// string.
TEST(HeaderRules, AuthorizationPassesVerbatimOrNotAtAll) {
    EXPECT_EQ(authorization_value(std::nullopt), std::nullopt);
    EXPECT_EQ(authorization_value("Bearer  sk-1\t"), std::optional<std::string>("Bearer  sk-1\t"));
    EXPECT_EQ(authorization_value("Basic dXNlcg=="), std::optional<std::string>("Basic dXNlcg=="));
    EXPECT_EQ(authorization_value(""), std::optional<std::string>(""));
    EXPECT_EQ(authorization_value("Bearer s\xc3\xa9"), std::nullopt);
}

TEST(HeaderRules, BypassIsTrueInAnyAsciiCaseOnly) {
    struct Case {
        std::optional<std::string_view> value;
        bool bypass;
    };
    // The whole value must match: surrounding blanks are not trimmed, and neither a prefix nor a
    // longer word counts.
    const std::vector<Case> cases = {
        {"true", true},    {"TRUE", true},   {"True", true},   {"tRuE", true},   {std::nullopt, false},
        {"", false},       {" true", false}, {"true ", false}, {"true\t", false}, {"1", false},
        {"yes", false},    {"false", false}, {"truee", false}, {"tru", false},
        // Non-ASCII look-alikes fail the character check rather than matching by case folding.
        {"tru\xc3\x89", false}, {"\xe1\xb9\xaarue", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bypass_requested(c.value), c.bypass) << (c.value ? *c.value : "<absent>");
}

TEST(HeaderRules, JsonContentTypes) {
    struct Case {
        std::string_view value;
        bool json;
    };
    // The type must be application and the subtype json, or a nonempty name ending in +json. Outer
    // whitespace and a trailing semicolon are tolerated, but a parameter needs a name, an equals
    // sign and a value, with quotes closed. A +json inside a parameter, as in the boundary case,
    // does not count.
    const std::vector<Case> cases = {
        {"application/json", true},
        {"Application/JSON", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=\"utf-8\"", true},
        {"application/json ; charset=UTF-8 ; q=1", true},
        {"application/json;", true},
        {"  application/json\t", true},
        {"application/vnd.api+json", true},
        {"application/problem+JSON; charset=utf-8", true},
        {"", false},
        {"text/plain", false},
        {"text/json", false},
        {"application/jsonx", false},
        {"application/json-patch", false},
        {"application/+json", false},
        {"application/x-json+xml", false},
        {"application", false},
        {"application/", false},
        {"/json", false},
        {"application /json", false},
        {"application/json charset=utf-8", false},
        {"application/json; charset", false},
        {"application/json; charset=", false},
        {"application/json; charset=\"utf-8", false},
        {"application/json, text/plain", false},
        {"multipart/form-data; boundary=x+json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

}  // namespace
}  // namespace vestibar
