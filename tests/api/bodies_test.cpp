/*
 * Pins the reply bodies that are built in the program itself, comparing whole strings so that
 * member order, spacing and escaping count as much as the values. It also checks two figures taken
 * from a request: the prompt estimate, a quarter of each message's text bytes, and the model name
 * cut to 256 bytes. The functions are called directly, with the creation time passed in, so the
 * expected text can be written out in full.
 */
#include "api/bodies.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/messages.hpp"

namespace vestibar {
namespace {

using test::message;

TEST(ReplyBodies, FixedBodiesAreByteExact) {
    EXPECT_EQ(health_body(), R"({"service":"vestibar","status":"healthy","version":"0.1.0"})");
    EXPECT_EQ(cached_route_body(),
              R"({"error":{"code":"CACHE_NOT_IMPLEMENTED","message":"Caching is not yet implemented"}})");
}

TEST(ReplyBodies, ModelListNamesTheLocalModel) {
    EXPECT_EQ(models_body("qwen2-vl-7b-instruct-q4_k_m"),
              R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model",)"
              R"("owned_by":"vestibar"}],"object":"list"})");
    // The name passed in is the five characters a"b\c; the raw literal below shows it with the
    // quote and the backslash escaped for JSON.
    EXPECT_EQ(models_body("a\"b\\c"),
              R"({"data":[{"created":1700000000,"id":"a\"b\\c","object":"model","owned_by":"vestibar"}],)"
              R"("object":"list"})");
}

TEST(ReplyBodies, LocalReplyIsByteExact) {
    // The last argument is the prompt count: 3 prompt tokens and the 8 of the fixed answer make
    // the total of 11.
    EXPECT_EQ(local_reply_body("local-model", 1712345678, 3),
              R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Task handled locally )"
              R"(by VESTIBAR.","role":"assistant"}}],"created":1712345678,"id":"vestibar-local",)"
              R"("model":"local-model","object":"chat.completion",)"
              R"("usage":{"completion_tokens":8,"prompt_tokens":3,"total_tokens":11}})");
}

// The same answer as chat-completion chunks, for a client that asked for a stream.
TEST(ReplyBodies, LocalReplyEventsAreByteExact) {
    const std::string chunk = R"("created":1712345678,"id":"vestibar-local","model":"local-model",)"
                              R"("object":"chat.completion.chunk")";
    const std::string events =
        R"(data: {"choices":[{"delta":{"content":"Task handled locally by VESTIBAR.","role":"assistant"},)"
        R"("finish_reason":null,"index":0}],)" + chunk + "}\n\n" +
        R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],)" + chunk + "}\n\n";
    // The usage event has an empty choices array and comes after the finishing chunk but before
    // [DONE]; it is expected only when the last argument is true.
    const std::string usage = R"(data: {"choices":[],)" + chunk +
                              R"(,"usage":{"completion_tokens":8,"prompt_tokens":3,"total_tokens":11}})" + "\n\n";
    EXPECT_EQ(local_reply_events("local-model", 1712345678, 3, false), events + "data: [DONE]\n\n");
    EXPECT_EQ(local_reply_events("local-model", 1712345678, 3, true), events + usage + "data: [DONE]\n\n");
}

TEST(PromptEstimate, DividesEachMessageSeparately) {
    // 10 bytes give 2 and 7 bytes give 1, so the sum is 3. Dividing the joined 17 bytes would give
    // 4.
    EXPECT_EQ(prompt_estimate({message(MessageRole::system, "0123456789"), message(MessageRole::user, "abcdefg")}),
              3u);
    EXPECT_EQ(prompt_estimate({}), 0u);
    // Byte length, not characters: "é" is two bytes, so 4 of them are 8 bytes.
    EXPECT_EQ(prompt_estimate({message(MessageRole::user, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9")}), 2u);
}

TEST(PromptEstimate, CountsTheTextOfPartsAndNothingForMissingContent) {
    // Each text part is set off by a line feed, even the empty last one, while the image adds
    // neither text nor a separator.
    const MessageContent parts(MessageContent::Parts{
        TextPart{"abc"}, ImagePart{ImageUrl{"http://img/x.png", std::nullopt}}, TextPart{"defg"}, TextPart{""}});
    const ChatMessage with_parts = message(MessageRole::user, parts);
    // "abc\ndefg\n" is 9 bytes.
    ASSERT_EQ(with_parts.text_content().size(), 9u);
    EXPECT_EQ(prompt_estimate({with_parts}), 2u);

    const MessageContent images_only(MessageContent::Parts{ImagePart{ImageUrl{"http://img/y.png", "low"}}});
    EXPECT_EQ(prompt_estimate({message(MessageRole::user, images_only),
                               message(MessageRole::assistant, std::nullopt),
                               message(MessageRole::user, MessageContent::Parts{})}),
              0u);
}

// Counted by its first 256 bytes, never by half a character.
TEST(ModelName, IsKeptToItsFirst256BytesOnACharacterBoundary) {
    const std::string a255(255, 'a');
    const std::string euro = "\xe2\x82\xac";  // three bytes
    struct Case {
        std::string model;
        std::string counted;
    };
    // The cut falls on the last character that ends within 256 bytes. 254 letters and the
    // three-byte euro sign make 257 bytes, so the sign is dropped whole; 253 letters and the sign
    // make exactly 256 and stay.
    const std::vector<Case> cases = {
        {"GPT-4o \xc3\xa9", "GPT-4o \xc3\xa9"},
        {"", ""},
        {std::string(256, 'm'), std::string(256, 'm')},
        {std::string(257, 'm'), std::string(256, 'm')},
        {std::string(1536 * 1024, 'm'), std::string(256, 'm')},
        {a255 + "\xc3\xa9", a255},          // é would end at byte 257
        {"a" + a255 + "\xc3\xa9", "a" + a255},  // é starts at byte 257
        {a255.substr(1) + euro, a255.substr(1)},
        {a255.substr(2) + euro, a255.substr(2) + euro},  // ends at byte 256 exactly
        {a255.substr(2) + euro + "z", a255.substr(2) + euro},
    };
    for (const auto& c : cases) EXPECT_EQ(modified_model_name(c.model), c.counted) << c.model.size() << " bytes";
}

}  // namespace
}  // namespace vestibar
