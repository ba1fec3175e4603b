#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "stats/usage.hpp"

namespace vestibar {
namespace {

TEST(UsageFromReply, CountsOnlyNonNegativeIntegers) {
    struct Case {
        std::string body;
        ReplyUsage expected;
    };
    const Case cases[] = {
        {R"({"id":"x","usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})", {12, 5}},
        {R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":0}})", {18446744073709551615u, 0}},
        {R"({"usage":{"prompt_tokens":12.5,"completion_tokens":5}})", {0, 5}},
        {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":1e1}})", {0, 0}},
        {R"({"usage":{"prompt_tokens":-1,"completion_tokens":"5"}})", {0, 0}},
        {R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":null}})", {0, 0}},
        {R"({"usage":{"prompt_tokens":3}})", {3, 0}},
        {R"({"usage":null})", {0, 0}},
        {R"({"usage":[1,2]})", {0, 0}},
        {R"({"choices":[]})", {0, 0}},
        {R"({"nested":{"usage":{"prompt_tokens":3,"completion_tokens":4}}})", {0, 0}},
        {R"([{"usage":{"prompt_tokens":3,"completion_tokens":4}}])", {0, 0}},
        // a repeated key: the last one counts
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":1},"usage":{"prompt_tokens":2}})", {2, 0}},
        {R"({"usage":{"prompt_tokens":1,"prompt_tokens":"x","completion_tokens":1}})", {0, 1}},
        {R"({"\u0075sage":{"prompt_tokens":7,"completion_tokens":8}})", {7, 8}},
        {R"({"usage":{"prompt_tokens":3,"completion_tokens":4}} trailing)", {0, 0}},
        {R"({"usage":{"prompt_tokens":3,"completion_tokens":4})", {0, 0}},
        {"not json", {0, 0}},
        {"", {0, 0}},
        {"{\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4},\"x\":\"\xff\"}", {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const ReplyUsage got = usage_from_reply(c.body);
        EXPECT_EQ(got.prompt_tokens, c.expected.prompt_tokens);
        EXPECT_EQ(got.completion_tokens, c.expected.completion_tokens);
    }
}

TEST(UsageFromReply, TellsWhetherTheBodyIsJson) {
    for (std::string_view json : {R"({"choices":[]})", "[1,2]", " 42 ", R"({"usage":{"prompt_tokens":1}})"})
        EXPECT_TRUE(usage_from_reply(json).is_json) << json;
    for (std::string_view other : {"", "not json", "{\"a\":1} x", "<html></html>", "{\"a\":"})
        EXPECT_FALSE(usage_from_reply(other).is_json) << other;
}

TEST(UsageFromReply, DeepNestingAndBigBodiesAreHarmless) {
    const std::string usage = R"("usage":{"prompt_tokens":3,"completion_tokens":4})";
    EXPECT_EQ(usage_from_reply("{" + usage + R"(,"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}"),
              (ReplyUsage{0, 0, false}));
    EXPECT_EQ(usage_from_reply("{" + usage + R"(,"x":)" + std::string(100, '[') + std::string(100, ']') + "}"),
              (ReplyUsage{3, 4, true}));
    EXPECT_EQ(usage_from_reply(R"({"content":")" + std::string(4 << 20, 'a') + R"(",)" + usage + "}"), (ReplyUsage{3, 4, true}));
}

// Relayed requests read the Responses API's names, and its stream events' "response"; chat completions
// are counted as they always were.
TEST(UsageShapes, TheResponsesApisFormsCountOnlyForRelayedRequests) {
    using Pair = std::pair<std::uint64_t, std::uint64_t>;
    struct Case {
        std::string text;
        ReplyUsage chat, any;
        std::optional<Pair> event;  // the text as an event's payload, any shape
    };
    const Case cases[] = {
        {R"({"object":"response","usage":{"input_tokens":36,"input_tokens_details":{"cached_tokens":0},)"
         R"("output_tokens":87,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":123}})",
         {0, 0}, {36, 87}, Pair{36, 87}},
        // embeddings: no output count
        {R"({"object":"list","data":[],"usage":{"prompt_tokens":8,"total_tokens":8}})", {8, 0}, {8, 0}, std::nullopt},
        {R"({"usage":{"input_tokens":1,"prompt_tokens":2,"output_tokens":3}})", {2, 0}, {2, 3}, Pair{2, 3}},
        {R"({"usage":{"input_tokens":1.5,"output_tokens":-3}})", {0, 0}, {0, 0}, std::nullopt},
        {R"({"type":"response.completed","sequence_number":9,"response":{"id":"r","status":"completed",)"
         R"("output":[{"type":"message","content":[{"type":"output_text","text":"usage"}]}],)"
         R"("usage":{"input_tokens":5,"output_tokens":6,"total_tokens":11}}})",
         {0, 0}, {5, 6}, Pair{5, 6}},
        {R"({"response":{"usage":{"prompt_tokens":5,"completion_tokens":6}}})", {0, 0}, {5, 6}, Pair{5, 6}},
        {R"({"type":"response.created","response":{"id":"r","status":"in_progress","usage":null}})", {0, 0}, {0, 0},
         std::nullopt},
        {R"({"response":{"usage":{"input_tokens":1}}})", {0, 0}, {1, 0}, std::nullopt},
        {R"({"response":{"output":[{"usage":{"input_tokens":5,"output_tokens":6}}]}})", {0, 0}, {0, 0}, std::nullopt},
        {R"({"response":[{"usage":{"input_tokens":5,"output_tokens":6}}]})", {0, 0}, {0, 0}, std::nullopt},
        {R"({"x":{"response":{"usage":{"input_tokens":5,"output_tokens":6}}}})", {0, 0}, {0, 0}, std::nullopt},
        {R"({"response":{"usage":{"input_tokens":5,"output_tokens":6}},"response":null})", {0, 0}, {5, 6},
         Pair{5, 6}},
        {R"({"response":{"usage":{"input_tokens":5,"output_tokens":6},"usage":null}})", {0, 0}, {0, 0}, std::nullopt},
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"response":{"usage":{"input_tokens":5,)"
         R"("output_tokens":6}}})",
         {1, 2}, {5, 6}, Pair{5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto counts = [](const ReplyUsage& u) { return Pair{u.prompt_tokens, u.completion_tokens}; };
        EXPECT_EQ(counts(usage_from_reply(c.text)), counts(c.chat));
        EXPECT_EQ(counts(usage_from_reply(c.text, UsageShapes::any)), counts(c.any));
        EXPECT_EQ(usage_from_sse_payload(c.text, UsageShapes::any), c.event);
    }
}

TEST(UsageFromSsePayload, NeedsBothCounts) {
    using Pair = std::pair<std::uint64_t, std::uint64_t>;
    struct Case {
        std::string payload;
        std::optional<Pair> expected;
    };
    const Case cases[] = {
        {R"({"id":"c","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":20,"total_tokens":30}})", Pair{10, 20}},
        {R"({"usage":{"prompt_tokens":0,"completion_tokens":18446744073709551615}})", Pair{0, 18446744073709551615u}},
        {R"({"usage":{"prompt_tokens":10}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":10,"completion_tokens":20.0}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":-10,"completion_tokens":20}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":"10","completion_tokens":20}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":20}})", std::nullopt},
        {R"({"usage":null})", std::nullopt},
        {R"({"choices":[{"delta":{"content":"the usage is"}}]})", std::nullopt},
        {R"({"choices":[{"delta":{"content":"\u00e9"}}]})", std::nullopt},
        {"[DONE]", std::nullopt},
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":2})", std::nullopt},
        {R"({"\u0075sage":{"prompt_tokens":1,"completion_tokens":2}})", Pair{1, 2}},
        {R"({"usage":{"\u0070rompt_tokens":1,"completion_tokens":2}})", Pair{1, 2}},
        {R"({"usage":{"prompt_tokens":1,"completion_tok\u0065ns":2}})", Pair{1, 2}},
        {R"({"usage":null,"choices":[{"delta":{"content":"prompt_tokens completion_tokens"}}]})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(usage_from_sse_payload(c.payload), c.expected);
    }
    EXPECT_EQ(usage_from_sse_payload(R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"x":)" +
                                     std::string(10'000, '[') + std::string(10'000, ']') + "}"),
              std::nullopt);
}

}  // namespace
}  // namespace vestibar
