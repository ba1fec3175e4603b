/*
 * Checks how responses_response turns a complete chat completion, together with the Responses
 * request it answers, into the JSON of a response. reply_with builds a completion around a message
 * and a finish reason, answer converts it, and answered also parses the result for tests that look
 * at single members. Ids come from a generator with a fixed seed, so a second generator with that
 * seed predicts them if it is asked in the same order. The tests cover one response in full, then
 * what is repeated from the request, status, tool calls, usage and the reasons for failure.
 */
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "wire/responses_answer.hpp"

namespace vestibar {
namespace {

namespace bj = boost::json;

// Shared by answer() and the test that predicts the ids; the two generators agree only while both
// are built from these numbers.
constexpr std::uint64_t kSeed[] = {7, 11};

// Both arguments are pasted in as raw JSON. A finish reason must therefore bring its own quotes,
// which also lets a caller pass a bare null.
std::string reply_with(std::string_view message, std::string_view finish = R"("stop")") {
    return std::string(R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"qwen3",)"
                       R"("choices":[{"index":0,"message":)") +
           std::string(message) + R"(,"finish_reason":)" + std::string(finish) +
           R"(}],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})";
}

// Builds a new generator for each call, so the ids of one answer do not depend on earlier ones.
Result<std::string, std::string> answer(std::string_view reply, std::string_view request = R"({"model":"gpt-5","input":"hi"})") {
    AnswerIds ids(kSeed[0], kSeed[1]);
    return responses_response(reply, bj::parse(request).as_object(), "qwen3", ids);
}

// Uses EXPECT because ASSERT needs a function that returns void. After a failed conversion the
// caller gets an empty object, and its first at() throws, which ends that test.
bj::object answered(std::string_view reply, std::string_view request = R"({"model":"gpt-5","input":"hi"})") {
    const auto out = answer(reply, request);
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? bj::parse(*out).as_object() : bj::object();
}

TEST(ResponsesResponse, ATextAnswerIsAResponseWithEveryMemberTheApiSends) {
    // Must be asked in the order in which the conversion draws its ids: the response's first, then
    // the message's.
    AnswerIds expected(kSeed[0], kSeed[1]);
    const std::string response_id = expected.next("resp_");
    const std::string message_id = expected.next("msg_");
    const auto out = answer(reply_with(R"({"role":"assistant","content":"Hello.\n"})"));
    ASSERT_TRUE(out.ok()) << out.error();
    // The request sets nothing but model and input, so the other settings show their defaults,
    // such as "store":true and "temperature":1.0. The model is the "qwen3" handed to the
    // conversion, not the "gpt-5" the request asked for, and created_at is the completion's
    // created.
    EXPECT_EQ(*out, R"({"id":")" + response_id + R"(","object":"response","created_at":1700000000,"status":"completed",)"
                    R"("error":null,"incomplete_details":null,"model":"qwen3","output":[{"id":")" + message_id +
                    R"(","type":"message","status":"completed","content":[{"type":"output_text","annotations":[],)"
                    R"("logprobs":[],"text":"Hello.\n"}],"role":"assistant"}],"background":false,"instructions":null,)"
                    R"("max_output_tokens":null,"max_tool_calls":null,"metadata":{},"parallel_tool_calls":true,)"
                    R"("previous_response_id":null,"prompt_cache_key":null,"reasoning":{"effort":null,"summary":null},)"
                    R"("safety_identifier":null,"service_tier":"default","store":true,"temperature":1.0,)"
                    R"("text":{"format":{"type":"text"}},"tool_choice":"auto","tools":[],"top_logprobs":0,"top_p":1.0,)"
                    R"("truncation":"disabled","usage":{"input_tokens":12,"input_tokens_details":{"cache_write_tokens":0,)"
                    R"("cached_tokens":0},"output_tokens":3,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":15}})");
}

TEST(ResponsesResponse, RepeatsWhatTheRequestSet) {
    constexpr std::string_view request = R"({"model":"gpt-5","input":"hi","instructions":"Be brief.",
        "tools":[{"type":"function","name":"ls","parameters":{"type":"object"},"strict":false},{"type":"web_search"}],
        "tool_choice":{"type":"function","name":"ls"},"temperature":0.2,"top_p":0.9,"parallel_tool_calls":false,
        "max_output_tokens":300,"metadata":{"k":"v"},"text":{"verbosity":"low"},"reasoning":{"effort":"low"},
        "store":false,"previous_response_id":"resp_x","user":"u","prompt_cache_key":"c","service_tier":"auto",
        "include":["reasoning.encrypted_content"]})";
    const bj::object response = answered(reply_with(R"({"role":"assistant","content":"ok"})"), request);
    const bj::object sent = bj::parse(request).as_object();
    // Each of these is compared with the request as parsed. So text stays {"verbosity":"low"},
    // with no default format added to it.
    for (const std::string_view key : {"instructions", "tools", "tool_choice", "temperature", "top_p", "parallel_tool_calls",
                                       "max_output_tokens", "metadata", "text", "reasoning", "store",
                                       "previous_response_id", "user", "prompt_cache_key", "service_tier"}) {
        SCOPED_TRACE(key);
        // Checked first because at() throws for a missing key, which would say less than this
        // failure does.
        ASSERT_TRUE(response.contains(key));
        EXPECT_EQ(response.at(key), sent.at(key));
    }
    // include and input are in the request too, but must not be repeated.
    EXPECT_FALSE(response.contains("include"));
    EXPECT_FALSE(response.contains("input"));
}

TEST(ResponsesResponse, TheFinishReasonSetsTheStatus) {
    struct Case {
        std::string_view finish;
        std::string_view status;
        std::string_view incomplete;  // the reason, or "" for null details
    };
    // A null finish reason counts as completed here. "length" is renamed to "max_output_tokens",
    // while "content_filter" keeps its name.
    const Case cases[] = {
        {R"("stop")", "completed", ""},          {R"("tool_calls")", "completed", ""},
        {"null", "completed", ""},               {R"("length")", "incomplete", "max_output_tokens"},
        {R"("content_filter")", "incomplete", "content_filter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.finish);
        const bj::object response = answered(reply_with(R"({"role":"assistant","content":"cut sh"})", c.finish));
        EXPECT_EQ(response.at("status").as_string(), c.status);
        // The message item carries the same status as the response around it.
        EXPECT_EQ(response.at("output").at(0).at("status").as_string(), c.status);
        // In the else branch the object stands in parentheses because the preprocessor would take
        // the comma inside its braces for one between macro arguments.
        if (c.incomplete.empty()) EXPECT_TRUE(response.at("incomplete_details").is_null());
        else EXPECT_EQ(response.at("incomplete_details"), (bj::object{{"reason", c.incomplete}}));
    }
}

// The local model's own ids, call_0 and call_1, are replaced by new ones that
// is_local_tool_call_id recognises.
TEST(ResponsesResponse, ToolCallsFollowTheTextAsFunctionCallsWithLocalIds) {
    const bj::object response = answered(reply_with(R"({"role":"assistant","content":"Let me look.","tool_calls":[
        {"id":"call_0","type":"function","function":{"name":"ls","arguments":"{\"path\": \".\"}"}},
        {"id":"call_1","type":"function","function":{"name":"pwd","arguments":""}}]})",
                                                    R"("tool_calls")"));
    const bj::array& output = response.at("output").as_array();
    ASSERT_EQ(output.size(), 3u);
    EXPECT_EQ(output[0].at("type"), "message");
    EXPECT_EQ(output[0].at("content").at(0).at("text"), "Let me look.");
    const std::string_view names[] = {"ls", "pwd"};
    // The first text keeps the space after its colon, so it was passed on and not serialized anew.
    // The second call had empty arguments, which become an empty object.
    const std::string_view arguments[] = {R"({"path": "."})", "{}"};
    for (std::size_t i = 0; i < 2; ++i) {
        // The message takes index 0, so call i is at i + 1.
        const bj::object& call = output[i + 1].as_object();
        EXPECT_EQ(call.at("type"), "function_call");
        EXPECT_EQ(call.at("status"), "completed");
        EXPECT_EQ(call.at("name").as_string(), names[i]);
        EXPECT_EQ(call.at("arguments").as_string(), arguments[i]);  // as the local model wrote them
        EXPECT_TRUE(call.at("id").as_string().starts_with("fc_"));
        EXPECT_TRUE(is_local_tool_call_id(call.at("call_id").as_string())) << call.at("call_id");
    }
    // The call_id is what a later tool output refers to, so two calls in one answer must not share
    // it.
    EXPECT_NE(output[1].at("call_id"), output[2].at("call_id"));
}

// The reply calls every tool a function; that this one is custom follows from the request's tools.
// Its arguments are unwrapped: {"input":"*** Begin Patch\n"} gives the bare text, with the escape
// decoded to a real line feed.
TEST(ResponsesResponse, ACallOfACustomToolIsACustomToolCallWithItsInput) {
    const bj::object response = answered(
        reply_with(R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",
            "function":{"name":"apply_patch","arguments":"{\"input\":\"*** Begin Patch\\n\"}"}}]})"),
        R"({"model":"gpt-5","input":"hi","tools":[{"type":"custom","name":"apply_patch"},{"type":"function","name":"ls"}]})");
    const bj::array& output = response.at("output").as_array();
    ASSERT_EQ(output.size(), 1u);  // no message without text
    const bj::object& call = output[0].as_object();
    EXPECT_EQ(call.at("type"), "custom_tool_call");
    EXPECT_EQ(call.at("name"), "apply_patch");
    EXPECT_EQ(call.at("input"), "*** Begin Patch\n");
    EXPECT_TRUE(call.at("id").as_string().starts_with("ctc_"));
    EXPECT_TRUE(is_local_tool_call_id(call.at("call_id").as_string()));
    EXPECT_FALSE(call.contains("arguments"));
}

TEST(ResponsesResponse, UsageCarriesTheDetailsTheLocalModelGave) {
    // The usage has no total_tokens, so the expected total is the sum, 100 + 20 = 120. The reply
    // also lacks an id, a model and a role and is converted all the same.
    const bj::object response = answered(
        R"({"created":5,"choices":[{"message":{"content":"x"},"finish_reason":"stop"}],
            "usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":64},
                     "completion_tokens_details":{"reasoning_tokens":7}}})");
    EXPECT_EQ(response.at("created_at"), 5);
    EXPECT_EQ(response.at("usage"), bj::parse(R"({"input_tokens":100,"input_tokens_details":{"cache_write_tokens":0,
        "cached_tokens":64},"output_tokens":20,"output_tokens_details":{"reasoning_tokens":7},"total_tokens":120})"));
}

TEST(ResponsesResponse, WhatIsNotAChatCompletionOrHoldsBadArgumentsFails) {
    struct Case {
        // Owns its text because reply_with returns a temporary that a view would outlive.
        std::string reply;
        std::string_view reason;
    };
    // Calls are numbered from 1 in the reasons, and one bad call fails the whole reply even when
    // the call before it is good. "[1]" is valid JSON but no object, so it is refused like the
    // text that breaks off.
    const Case cases[] = {
        {"not json", "the reply is not JSON"},
        {"[]", "the reply is not a chat completion"},
        {R"({"error":{"message":"overloaded"}})", "the reply is not a chat completion"},
        {R"({"choices":[]})", "the reply has no choice"},
        {R"({"choices":[{"finish_reason":"stop"}]})", "the reply's choice has no message"},
        {reply_with(R"({"content":[{"type":"text","text":"x"}]})"), "the reply's content is not text"},
        {reply_with(R"({"content":null,"tool_calls":{}})"), "the reply's tool_calls are not a list"},
        {reply_with(R"({"content":null,"tool_calls":[{"function":{"name":"f","arguments":"[1]"}}]})"),
         "tool call 1's arguments are not a JSON object"},
        {reply_with(R"({"content":"x","tool_calls":[{"function":{"name":"f","arguments":"{}"}},
                       {"function":{"name":"g","arguments":"{\"a\":"}}]})"),
         "tool call 2's arguments are not a JSON object"},
        {reply_with(R"({"content":null,"tool_calls":[{"function":{"arguments":"{}"}}]})"), "tool call 1 has no name"},
        {reply_with(R"({"content":null,"tool_calls":[{"function":{"name":"apply_patch","arguments":"{\"patch\":\"x\"}"}}]})"),
         "tool call 1 is of a custom tool but has no string input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // Declares apply_patch as custom so that the last row reaches the check for a string
        // input; f and g are not declared and are judged as functions.
        const auto out = answer(c.reply, R"({"model":"m","input":"hi","tools":[{"type":"custom","name":"apply_patch"}]})");
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), c.reason);
    }
}

}  // namespace
}  // namespace vestibar
