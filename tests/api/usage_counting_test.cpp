// The tokens of the three APIs counted end to end: requests through the server to a fake upstream whose
// replies report cached, cache-write and reasoning tokens, whole and streamed, then /stats and /metrics.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/chat_samples.hpp"
#include "support/fake_http.hpp"
#include "support/http_call.hpp"
#include "support/test_server.hpp"

namespace vestibar::test {
namespace {

// A port nothing listens on: no local model, so nothing is classified by one.
constexpr std::string_view kRefusingUrl = "http://127.0.0.1:1/v1";

// Builds one server-sent event: the type line, the data line, and the blank line that ends the
// event. The data has to be a single line of JSON, since a raw newline inside it would start a new
// field.
std::string event(std::string_view type, std::string_view data) {
    return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
}

// A Messages stream: the input counts in message_start, the final output count alone in message_delta.
std::string messages_stream() {
    // Prompt tokens are split over three fields, 3 + 100 + 2000 = 2103, which is the input the
    // test expects for claude-s. The opening event already reports output_tokens 1; the test
    // expects 42, not 43, so the later count must replace the first one and not be added to it.
    return event("message_start",
                 R"({"type":"message_start","message":{"id":"msg_s","type":"message","role":"assistant",)"
                 R"("model":"claude-s","content":[],"usage":{"input_tokens":3,"cache_creation_input_tokens":100,)"
                 R"("cache_read_input_tokens":2000,"output_tokens":1}}})") +
           event("content_block_delta",
                 R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})") +
           event("message_delta",
                 R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":42}})") +
           event("message_stop", R"({"type":"message_stop"})");
}

// As in the stream, input_tokens leaves out the cached part: the whole prompt is 21 + 40 + 300 =
// 361 tokens.
constexpr std::string_view kMessagesReply =
    R"({"id":"msg_w","type":"message","role":"assistant","model":"claude-w","content":[{"type":"text","text":"hi"}],)"
    R"("stop_reason":"end_turn","usage":{"input_tokens":21,"cache_creation_input_tokens":40,)"
    R"("cache_read_input_tokens":300,"output_tokens":15}})";
// Here input_tokens already includes the 24 cached ones and output_tokens the 64 reasoning ones,
// as the total shows: 36 + 87 = 123. Adding the details on top would count them twice.
constexpr std::string_view kResponsesReply =
    R"({"id":"resp_1","object":"response","status":"completed","output":[],"usage":{"input_tokens":36,)"
    R"("input_tokens_details":{"cached_tokens":24},"output_tokens":87,"output_tokens_details":)"
    R"({"reasoning_tokens":64},"total_tokens":123}})";
// The details are again parts of the main counts: 2006 + 300 = 2306, with 1920 cached tokens
// inside the prompt and 256 reasoning tokens inside the completion.
constexpr std::string_view kChatReply =
    R"({"id":"c","object":"chat.completion","choices":[],"usage":{"prompt_tokens":2006,"completion_tokens":300,)"
    R"("total_tokens":2306,"prompt_tokens_details":{"cached_tokens":1920,"audio_tokens":0},)"
    R"("completion_tokens_details":{"reasoning_tokens":256,"audio_tokens":0}}})";
// The last event of a chat stream before [DONE]: no choices, only the usage. Its numbers differ
// from those of the whole reply, so a mix-up of the two would show.
constexpr std::string_view kChatUsageChunk =
    R"({"id":"c","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":50,"completion_tokens":9,)"
    R"("total_tokens":59,"prompt_tokens_details":{"cached_tokens":40},)"
    R"("completion_tokens_details":{"reasoning_tokens":4}}})";

// The upstream of all three APIs, streaming when the request asks for it.
void answer(FakeConnection& c, const ReceivedRequest& r) {
    // An exact text match, so the request body must have no space after the colon.
    const bool stream = r.body.find("\"stream\":true") != std::string::npos;
    // This reply has an input_tokens number too, but it answers a question and reports no use. The
    // test expects one request and zero tokens for claude-count, so 2095 must not turn up in any
    // total.
    if (r.target == "/v1/messages/count_tokens") {
        c.write(http_reply(200, R"({"input_tokens":2095})"));
    } else if (r.target == "/v1/messages") {
        // All the events travel in one HTTP chunk, and the zero-length chunk ends the body.
        c.write(stream ? chunked_head(200) + chunk(messages_stream()) + "0\r\n\r\n" : http_reply(200, kMessagesReply));
    } else if (r.target == "/v1/responses") {
        // Always a whole reply: the test sends no streamed request to this path.
        c.write(http_reply(200, kResponsesReply));
    } else if (stream) {
        // The first event carries a null usage, which must neither count nor hide the real one
        // after it. The "\n\n" stands outside the raw string because an escape inside it would be
        // sent as a backslash and an n.
        c.write(chunked_head(200) + chunk(R"(data: {"choices":[{"delta":{"content":"hi"}}],"usage":null})" "\n\n") +
                chunk("data: " + std::string(kChatUsageChunk) + "\n\ndata: [DONE]\n\n") + "0\r\n\r\n");
    } else {
        c.write(http_reply(200, kChatReply));
    }
}

// The value of the token series with these labels; none when the series does not exist.
std::optional<std::uint64_t> tokens_metric(const std::string& exposition, std::string_view route,
                                           std::string_view model, std::string_view direction) {
    // The quotes on both sides make each match exact: model="gpt-c" is not found in a gpt-cs line,
    // nor direction="input" in a cached_input one. The labels are looked up one by one, so their
    // order in the line does not matter.
    const std::vector<std::string> labels = {"route=\"" + std::string(route) + "\"",
                                             "model=\"" + std::string(model) + "\"",
                                             "direction=\"" + std::string(direction) + "\""};
    // Walks the text line by line. A last line without a newline runs to the end of the text, and
    // the step past it ends the loop.
    for (std::size_t at = 0; at < exposition.size();) {
        std::size_t end = exposition.find('\n', at);
        if (end == std::string::npos) end = exposition.size();
        const std::string_view line(exposition.data() + at, end - at);
        at = end + 1;
        // Comment lines start with '#', and the brace keeps out longer metric names that begin the
        // same way.
        if (!line.starts_with("vestibar_tokens_total{")) continue;
        bool all = true;
        for (const auto& label : labels) all = all && line.find(label) != std::string_view::npos;
        // The value is what follows the last space; text that is no number makes std::stoull
        // throw, which fails the test.
        if (all) return std::stoull(std::string(line.substr(line.rfind(' ') + 1)));
    }
    // A missing series is told apart from one that shows 0, which the expectations below rely on.
    return std::nullopt;
}

TEST(UsageCounting, TheThreeApisCountEveryPromptTokenAndTheMetricsShowAllFiveCounts) {
    FakeHttpServer upstream(answer);
    auto config = test_config(upstream.url() + "/v1", std::string(kRefusingUrl));
    // The chat path is not listed, so it takes the server's own route. The count_tokens call is
    // expected to be relayed under the /v1/messages prefix.
    config.server.relay_paths = {"/v1/responses", "/v1/messages"};
    TestServer server(config);

    struct Call {
        const char* name;
        std::string path;
        std::string body;
        std::string fields;
    };
    // Each call has a model name of its own, so its counts can be read apart. The first five, the
    // streamed Messages call among them, make up the bypass counters, with 361 + 2103 + 0 + 36 +
    // 2006 = 4506 input tokens; only the streamed chat completion goes to the stream counters.
    const Call calls[] = {
        {"messages, whole", "/v1/messages", R"({"model":"claude-w","max_tokens":64,"messages":[]})", ""},
        {"messages, streamed", "/v1/messages", R"({"model":"claude-s","max_tokens":64,"messages":[],"stream":true})",
         ""},
        {"messages, counting tokens", "/v1/messages/count_tokens", R"({"model":"claude-count","messages":[]})", ""},
        {"responses", "/v1/responses", R"({"model":"gpt-r","input":"hi"})", ""},
        {"chat completion, bypass", "/v1/chat/completions", chat_body("gpt-c", "hi"), "x-vestibar-bypass: true\r\n"},
        {"chat completion, streamed", "/v1/chat/completions", chat_body("gpt-cs", "hi", true), ""},
    };
    // One call at a time, and an exchange without a reply stops the test, because the totals below
    // need all six.
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        auto r = http_exchange(server.port(), post_json(call.path, call.body, call.fields));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
    }

    // Input is every prompt token: the Messages API's cache reads and writes added to its input_tokens.
    expect_counters(stats_of(server.port()), {
        {{"remote", "bypass_requests"}, 5u},
        {{"remote", "input_tokens"}, 361u + 2103u + 36u + 2006u},
        {{"remote", "output_tokens"}, 15u + 42u + 87u + 300u},
        {{"remote", "stream_requests"}, 1u},
        {{"remote", "stream_input_tokens"}, 50u},
        {{"remote", "stream_output_tokens"}, 9u},
        {{"per_model", "claude-w", "input_tokens"}, 361u},
        {{"per_model", "claude-w", "output_tokens"}, 15u},
        {{"per_model", "claude-s", "input_tokens"}, 2103u},
        {{"per_model", "claude-s", "output_tokens"}, 42u},
        {{"per_model", "claude-count", "requests"}, 1u},
        {{"per_model", "claude-count", "total_tokens"}, 0u},
        {{"per_model", "gpt-r", "input_tokens"}, 36u},
        {{"per_model", "gpt-c", "input_tokens"}, 2006u},
        {{"per_model", "gpt-c", "output_tokens"}, 300u},
        {{"per_model", "gpt-cs", "input_tokens"}, 50u},
    });

    // Read after the calls, from the same server, so both views cover the same traffic.
    auto metrics = http_exchange(server.port(), get("/metrics"));
    ASSERT_TRUE(metrics);
    struct Series {
        std::string_view route, model, direction;
        std::optional<std::uint64_t> value;  // none: the series does not exist
    };
    // The input row is the whole prompt and the cached rows are shares of it: for claude-w, 361
    // holds the 300 read and the 40 written. A count the reply does not report, such as reasoning
    // for claude-w, must have no series at all, not one at zero.
    const Series expected[] = {
        {"relay", "claude-w", "input", 361},     {"relay", "claude-w", "cached_input", 300},
        {"relay", "claude-w", "cache_write", 40}, {"relay", "claude-w", "output", 15},
        {"relay", "claude-w", "reasoning", std::nullopt},
        {"relay", "claude-s", "input", 2103},    {"relay", "claude-s", "cached_input", 2000},
        {"relay", "claude-s", "cache_write", 100}, {"relay", "claude-s", "output", 42},
        {"relay", "claude-count", "input", std::nullopt},
        {"relay", "gpt-r", "input", 36},         {"relay", "gpt-r", "cached_input", 24},
        {"relay", "gpt-r", "cache_write", std::nullopt}, {"relay", "gpt-r", "output", 87},
        {"relay", "gpt-r", "reasoning", 64},
        {"bypass", "gpt-c", "input", 2006},      {"bypass", "gpt-c", "cached_input", 1920},
        {"bypass", "gpt-c", "output", 300},      {"bypass", "gpt-c", "reasoning", 256},
        {"stream", "gpt-cs", "input", 50},       {"stream", "gpt-cs", "cached_input", 40},
        {"stream", "gpt-cs", "output", 9},       {"stream", "gpt-cs", "reasoning", 4},
    };
    for (const auto& s : expected)
        EXPECT_EQ(tokens_metric(metrics->body, s.route, s.model, s.direction), s.value)
            << s.route << " " << s.model << " " << s.direction;
}

}  // namespace
}  // namespace vestibar::test
