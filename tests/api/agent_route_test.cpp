// The local route of the agents' own APIs (routing.classify-relayed) end to end, against a fake local model and
// a fake upstream: which requests are classified and which go upstream as sent, routes by model, tool loops that
// stay where they started (across a restart too), answers in the client's API whole and streamed, every
// fallback of the local model, and what is counted.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "log/logging.hpp"
#include "support/chat_samples.hpp"
#include "support/fake_http.hpp"
#include "support/http_call.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"

namespace vestibar::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kShell = R"({"intent":"SHELL","confidence":0.95,"reasoning":"r"})";
constexpr std::string_view kArchitecture = R"({"intent":"ARCHITECTURE","confidence":0.9,"reasoning":"r"})";
constexpr std::string_view kLocalModel = "qwen2-vl-7b-instruct-q4_k_m";
constexpr std::string_view kUpstreamReply = R"({"from":"upstream"})";

bool is_classification(const ReceivedRequest& r) {
    return r.body.find("You are a JSON-only response bot") != std::string::npos;
}

std::string chunk_event(std::string_view delta) {
    return R"(data: {"id":"l1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":)" +
           std::string(delta) + R"(,"finish_reason":null}]})" + "\n\n";
}

std::string finish_event(std::string_view reason) {
    return R"(data: {"id":"l1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{},"finish_reason":")" +
           std::string(reason) + R"("}]})" + "\n\n";
}

const std::string kTextStream = chunk_event(R"({"role":"assistant","content":"src holds "})") +
                                chunk_event(R"({"content":"main.cpp"})") + finish_event("stop") +
                                usage_event(30, 12) + "data: [DONE]\n\n";

std::string tool_call_completion(std::string_view arguments) {
    return R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":)"
           R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":)"
           R"({"name":"Bash","arguments":)" +
           std::string(arguments) +
           R"(}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":20,"completion_tokens":5,"total_tokens":25}})";
}

// The local model: classifies as `classification`, answers a stream with kTextStream and a whole request
// with `whole`.
FakeHttpServer::Script local_model(std::string_view classification, std::string whole) {
    return [reply = classification_reply(classification), whole](FakeConnection& c, const ReceivedRequest& r) {
        if (is_classification(r)) c.write(reply);
        else if (r.body.find(R"("stream":true)") != std::string::npos)
            c.write(chunked_head(200) + chunk(kTextStream) + "0\r\n\r\n");
        else c.write(http_reply(200, whole));
    };
}

Config agent_config(const std::string& upstream_base, const std::string& llm_base) {
    auto c = test_config(upstream_base, llm_base);
    c.routing.local_answer = LocalAnswer::model;
    c.routing.classify_relayed = true;
    c.llm.timeout_secs = 1;
    return c;
}

// The classifier's requests and the answering ones, apart.
std::vector<ReceivedRequest> answering(const FakeHttpServer& llm) {
    std::vector<ReceivedRequest> out;
    for (const auto& r : llm.requests())
        if (!is_classification(r)) out.push_back(r);
    return out;
}

std::size_t classifications(const FakeHttpServer& llm) { return llm.requests().size() - answering(llm).size(); }

boost::json::object json_of(std::string_view text) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    return !ec && v.is_object() ? v.as_object() : boost::json::object();
}

// A member's text; anything else written as JSON between angle brackets.
std::string text(const boost::json::value& v) {
    return v.is_string() ? std::string(v.get_string()) : "<" + boost::json::serialize(v) + ">";
}

// The `event:` names of a stream, in order.
std::vector<std::string> event_types(std::string_view body) {
    std::vector<std::string> types;
    for (std::size_t at = body.find("event: "); at != std::string_view::npos; at = body.find("event: ", at + 1)) {
        const auto end = body.find('\n', at);
        types.emplace_back(body.substr(at + 7, end - at - 7));
    }
    return types;
}

// A WARN line on vestibar::server that starts with `start`.
bool logged_starting(const logging::Capture& capture, std::string_view start) {
    for (const auto& line : capture.lines())
        if (line.target == "vestibar::server" && line.level == spdlog::level::warn && line.message.starts_with(start))
            return true;
    return false;
}

const std::string kMessagesShell =
    R"({"model":"claude-sonnet-4-5","max_tokens":1024,"system":"be terse",)"
    R"("messages":[{"role":"user","content":[{"type":"text","text":"list the files in src"}]}]})";
const std::string kResponsesShell =
    R"({"model":"gpt-5-codex","instructions":"be terse","input":"list the files in src"})";

struct Case {
    const char* name;
    std::string path;
    std::string body;
    bool local;                  // answered by the local model, else sent upstream as it came
    std::size_t classified = 1;  // classification requests the local model got
    std::function<void(Config&)> set = nullptr;
};

// Each request either reaches the upstream as the client sent it (path, query and body byte for byte) or is
// answered by the local model; the classifier is asked only where nothing decided before it.
TEST(AgentRoute, EachRequestIsDecidedInOrderAndWhatGoesUpstreamGoesAsSent) {
    const auto messages = [](std::string extra) {
        return R"({"model":"claude-sonnet-4-5","max_tokens":1024,)" + extra + "}";
    };
    const std::string tool_result_turn = R"("messages":[{"role":"user","content":"list the files"},)"
                                         R"({"role":"assistant","content":[{"type":"tool_use","id":"ID","name":"Bash","input":{}}]},)"
                                         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"ID","content":"a.cpp"},)"
                                         R"({"type":"text","text":"go on"}]}])";
    const auto with_id = [&](std::string id) {
        std::string turn = tool_result_turn;
        for (auto at = turn.find("ID"); at != std::string::npos; at = turn.find("ID")) turn.replace(at, 2, id);
        return messages(turn);
    };
    const auto model_routes = [](Config& c) {
        c.routing.model_routes = {{"claude-*haiku*", ModelRouteTarget::local_only},
                                  {"claude-*", ModelRouteTarget::remote_only}};
    };
    const std::vector<Case> cases = {
        {"Messages, SHELL", "/v1/messages?beta=true", kMessagesShell, true},
        {"Responses, SHELL", "/v1/responses", kResponsesShell, true},
        {"the setting off", "/v1/messages", kMessagesShell, false, 0,
         [](Config& c) { c.routing.classify_relayed = false; }},
        {"another path under the prefix", "/v1/messages/count_tokens", kMessagesShell, false, 0},
        {"a probe", "/v1/messages", messages(R"("max_tokens":1,"messages":[{"role":"user","content":"quota"}])"),
         false, 0},
        {"a Responses probe", "/v1/responses", R"({"model":"gpt-5","max_output_tokens":1,"input":"ls"})", false, 0},
        {"not JSON", "/v1/messages", "{\"model\":", false, 0},
        {"a forced hosted tool", "/v1/responses",
         R"({"model":"gpt-5","input":"ls","tools":[{"type":"web_search"}],"tool_choice":{"type":"web_search"}})",
         false, 0},
        {"a document", "/v1/messages",
         messages(R"("messages":[{"role":"user","content":[{"type":"document","source":{"type":"text","media_type":"text/plain","data":"x"}},{"type":"text","text":"list the files"}]}])"),
         false, 0},
        {"tool results for a local call", "/v1/messages", with_id("toolu_vestibar_0123456789ABCDEFGHIJKLMN"), true,
         0},
        {"tool results for an upstream call", "/v1/messages", with_id("toolu_01XFDUDYJgAACzvnptvVoYEL"), false, 0},
        {"a model routed local", "/v1/messages",
         R"({"model":"claude-haiku-4-5","max_tokens":512,"messages":[{"role":"user","content":"design a cache"}]})",
         true, 0, model_routes},
        {"a model routed upstream", "/v1/messages", kMessagesShell, false, 0, model_routes},
        {"ARCHITECTURE", "/v1/messages", kMessagesShell, false, 1,
         [](Config& c) { c.routing.local_only_intents = {}; c.routing.remote_only_intents = {"SHELL"}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer upstream(always(http_reply(200, kUpstreamReply)));
        FakeHttpServer llm(local_model(kShell, completion_body(30, 12, "src holds main.cpp")));
        auto config = agent_config(upstream.url() + "/v1", llm.url());
        if (c.set) c.set(config);
        TestServer server(config);
        auto r = http_exchange(server.port(), post_json(c.path, c.body, "x-api-key: sk-ant-secret\r\n"), scaled(20s));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(classifications(llm), c.classified);
        if (c.local) {
            EXPECT_TRUE(upstream.requests().empty());
            ASSERT_EQ(answering(llm).size(), 1u);
            EXPECT_EQ(answering(llm)[0].headers.count("x-api-key"), 0u);
            EXPECT_EQ(text(json_of(r->body)["model"]), kLocalModel) << r->body;
        } else {
            EXPECT_TRUE(answering(llm).empty());
            ASSERT_EQ(upstream.requests().size(), 1u);
            EXPECT_EQ(upstream.requests()[0].target, c.path);
            EXPECT_EQ(upstream.requests()[0].body, c.body);
            EXPECT_EQ(r->body, kUpstreamReply);
        }
    }
}

// Whole answers in each API, the local model asked with a chat completion naming itself.
TEST(AgentRoute, WholeAnswersComeBackInTheClientsApi) {
    FakeHttpServer upstream(always(http_reply(200, kUpstreamReply)));
    FakeHttpServer llm(local_model(kShell, tool_call_completion(R"("{\"command\":\"ls src\"}")")));
    TestServer server(agent_config(upstream.url() + "/v1", llm.url()));

    auto m = http_exchange(server.port(), post_json("/v1/messages", kMessagesShell), scaled(20s));
    ASSERT_TRUE(m);
    auto message = json_of(m->body);
    EXPECT_EQ(text(message["type"]), "message") << m->body;
    EXPECT_EQ(text(message["stop_reason"]), "tool_use");
    const auto& block = message["content"].as_array().at(0).as_object();
    EXPECT_EQ(text(block.at("type")), "tool_use");
    EXPECT_EQ(text(block.at("name")), "Bash");
    EXPECT_EQ(block.at("input"), boost::json::value(json_of(R"({"command":"ls src"})")));
    EXPECT_TRUE(block.at("id").as_string().starts_with("toolu_vestibar_"));

    auto r = http_exchange(server.port(), post_json("/v1/responses", kResponsesShell), scaled(20s));
    ASSERT_TRUE(r);
    auto response = json_of(r->body);
    EXPECT_EQ(text(response["object"]), "response") << r->body;
    EXPECT_EQ(text(response["status"]), "completed");
    const auto& call = response["output"].as_array().at(0).as_object();
    EXPECT_EQ(text(call.at("type")), "function_call");
    EXPECT_EQ(text(call.at("arguments")), R"({"command":"ls src"})");
    EXPECT_TRUE(call.at("call_id").as_string().starts_with("call_vestibar_"));

    const auto asked = answering(llm);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(text(json_of(asked[0].body)["model"]), kLocalModel);
    EXPECT_EQ(json_of(asked[0].body)["messages"].as_array().at(0), boost::json::value(json_of(R"({"role":"system","content":"be terse"})")));
    EXPECT_TRUE(upstream.requests().empty());
    expect_counters(stats_of(server.port()), {
        {{"local", "requests"}, 2u},
        {{"local", "model_input_tokens"}, 40u},
        {{"local", "model_output_tokens"}, 10u},
        {{"local", "upstream_fallbacks"}, 0u},
    });
}

// The stream grammar of each API, event by event, from a local chat stream.
TEST(AgentRoute, StreamsFollowEachApisGrammar) {
    FakeHttpServer upstream(always(http_reply(200, kUpstreamReply)));
    FakeHttpServer llm(local_model(kShell, ""));
    TestServer server(agent_config(upstream.url() + "/v1", llm.url()));
    const auto streamed = [](std::string body) { return body.insert(body.size() - 1, R"(,"stream":true)"); };

    auto m = http_exchange(server.port(), post_json("/v1/messages", streamed(kMessagesShell)), scaled(20s));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->headers["content-type"], "text/event-stream");
    EXPECT_EQ(event_types(m->body),
              (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                        "content_block_delta", "content_block_stop", "message_delta", "message_stop"}))
        << m->body;

    auto r = http_exchange(server.port(), post_json("/v1/responses", streamed(kResponsesShell)), scaled(20s));
    ASSERT_TRUE(r);
    EXPECT_EQ(event_types(r->body),
              (std::vector<std::string>{"response.created", "response.in_progress", "response.output_item.added",
                                        "response.content_part.added", "response.output_text.delta",
                                        "response.output_text.delta", "response.output_text.done",
                                        "response.content_part.done", "response.output_item.done",
                                        "response.completed"}))
        << r->body;
    EXPECT_TRUE(upstream.requests().empty());
    expect_counters(stats_of(server.port()), {
        {{"local", "requests"}, 2u},
        {{"local", "model_input_tokens"}, 60u},
        {{"local", "model_output_tokens"}, 24u},
    });
}

// Whatever the local model does wrong before the first byte went out, the upstream gets the client's request
// as it was sent and one WARN line says why; after the first byte, the stream ends the API's way.
TEST(AgentRoute, LocalModelFaultsFallBackUpstreamAsSent) {
    struct Fault {
        const char* name;
        bool stream;
        std::string answer;
        const char* reason_start;
    };
    const std::vector<Fault> faults = {
        {"answers 500", false, http_reply(500, R"({"error":{}})"), "it answered 500"},
        {"answers something else", false, http_reply(200, R"({"error":{}})"), "its reply is not a chat completion"},
        {"arguments that are not JSON", false, http_reply(200, tool_call_completion(R"("{\"command\":")")),
         "its answer cannot be given to the client: "},
        {"a stream of something else", true, chunked_head(200) + chunk("data: {\"error\":{}}\n\n") + "0\r\n\r\n",
         "its stream is not a chat-completion stream"},
        {"a stream whose tool call is not JSON", true,
         chunked_head(200) +
             chunk(chunk_event(R"({"tool_calls":[{"index":0,"id":"c","type":"function","function":{"name":"Bash","arguments":"{\"a\""}}]})") +
                   finish_event("tool_calls") + "data: [DONE]\n\n") +
             "0\r\n\r\n",
         ""},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        FakeHttpServer upstream(always(http_reply(200, kUpstreamReply)));
        FakeHttpServer llm([&](FakeConnection& c, const ReceivedRequest& r) {
            c.write(is_classification(r) ? classification_reply(kShell) : fault.answer);
        });
        logging::Capture capture;
        TestServer server(agent_config(upstream.url() + "/v1", llm.url()));
        std::string body = kMessagesShell;
        if (fault.stream) body.insert(body.size() - 1, R"(,"stream":true)");
        auto r = http_exchange(server.port(), post_json("/v1/messages?beta=true", body), scaled(20s));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, kUpstreamReply);
        ASSERT_EQ(upstream.requests().size(), 1u);
        EXPECT_EQ(upstream.requests()[0].body, body);
        EXPECT_EQ(upstream.requests()[0].target, "/v1/messages?beta=true");
        EXPECT_TRUE(logged_starting(capture, std::string("Local model could not answer: ") + fault.reason_start));
        expect_counters(stats_of(server.port()), {
            {{"local", "upstream_fallbacks"}, 1u},
            {{"local", "requests"}, 0u},
        });
    }
}

TEST(AgentRoute, AStreamThatBreaksAfterItsFirstEventEndsTheApisWay) {
    for (const bool messages : {true, false}) {
        SCOPED_TRACE(messages ? "Messages" : "Responses");
        FakeHttpServer upstream(always(http_reply(200, kUpstreamReply)));
        FakeHttpServer llm([](FakeConnection& c, const ReceivedRequest& r) {
            if (is_classification(r)) {
                c.write(classification_reply(kShell));
                return;
            }
            c.write(chunked_head(200) + chunk(chunk_event(R"({"content":"src "})")));
            c.reset();
        });
        TestServer server(agent_config(upstream.url() + "/v1", llm.url()));
        std::string body = messages ? kMessagesShell : kResponsesShell;
        body.insert(body.size() - 1, R"(,"stream":true)");
        auto r = http_exchange(server.port(), post_json(messages ? "/v1/messages" : "/v1/responses", body),
                               scaled(20s));
        ASSERT_TRUE(r);
        const auto types = event_types(r->body);
        ASSERT_FALSE(types.empty()) << r->body;
        EXPECT_EQ(types.back(), messages ? "error" : "response.failed") << r->body;
        EXPECT_NE(r->body.find("src "), std::string::npos);
        EXPECT_TRUE(upstream.requests().empty());
    }
}

// A tool call the local model made is answered by the local model again, by a later Vestibar process too:
// the id alone tells.
TEST(AgentRoute, ALocalToolLoopStaysLocalAcrossARestart) {
    FakeHttpServer upstream(always(http_reply(200, kUpstreamReply)));
    FakeHttpServer llm(local_model(kShell, tool_call_completion(R"("{\"command\":\"ls\"}")")));
    std::string id;
    {
        TestServer first(agent_config(upstream.url() + "/v1", llm.url()));
        auto r = http_exchange(first.port(), post_json("/v1/messages", kMessagesShell), scaled(20s));
        ASSERT_TRUE(r);
        id = std::string(json_of(r->body)["content"].as_array().at(0).as_object().at("id").as_string());
    }
    TestServer second(agent_config(upstream.url() + "/v1", llm.url()));
    const std::string next =
        R"({"model":"claude-sonnet-4-5","max_tokens":1024,"messages":[{"role":"user","content":"list the files in src"},)"
        R"({"role":"assistant","content":[{"type":"tool_use","id":")" + id + R"(","name":"Bash","input":{"command":"ls"}}]},)"
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
        R"(","content":"main.cpp"},{"type":"text","text":"now explain the architecture"}]}]})";
    auto r = http_exchange(second.port(), post_json("/v1/messages", next), scaled(20s));
    ASSERT_TRUE(r);
    EXPECT_TRUE(upstream.requests().empty());
    ASSERT_EQ(answering(llm).size(), 2u);
    EXPECT_EQ(classifications(llm), 1u);  // the first request's alone
    const auto asked = json_of(answering(llm)[1].body)["messages"].as_array();
    EXPECT_EQ(text(asked.at(asked.size() - 2).as_object().at("role")), "tool");
    EXPECT_EQ(text(asked.at(asked.size() - 2).as_object().at("tool_call_id")), id);
}

}  // namespace
}  // namespace vestibar::test

namespace vestibar::test {
namespace {

// Under routing.local-answer: fixed the fixed reply comes back in the client's API, whole and streamed.
TEST(AgentRoute, TheFixedReplyComesInTheClientsApi) {
    FakeHttpServer upstream(always(http_reply(200, kUpstreamReply)));
    FakeHttpServer llm(local_model(kShell, ""));
    auto config = agent_config(upstream.url() + "/v1", llm.url());
    config.routing.local_answer = LocalAnswer::fixed;
    TestServer server(config);

    auto m = http_exchange(server.port(), post_json("/v1/messages", kMessagesShell), scaled(20s));
    ASSERT_TRUE(m);
    auto message = json_of(m->body);
    EXPECT_EQ(text(message["type"]), "message") << m->body;
    EXPECT_EQ(text(message["content"].as_array().at(0).as_object().at("text")), "Task handled locally by VESTIBAR.");

    std::string streamed = kResponsesShell;
    streamed.insert(streamed.size() - 1, R"(,"stream":true)");
    auto r = http_exchange(server.port(), post_json("/v1/responses", streamed), scaled(20s));
    ASSERT_TRUE(r);
    const auto types = event_types(r->body);
    ASSERT_FALSE(types.empty()) << r->body;
    EXPECT_EQ(types.front(), "response.created");
    EXPECT_EQ(types.back(), "response.completed");
    EXPECT_NE(r->body.find("Task handled locally by VESTIBAR."), std::string::npos);
    EXPECT_TRUE(answering(llm).empty());
    EXPECT_TRUE(upstream.requests().empty());
    expect_counters(stats_of(server.port()), {{{"local", "requests"}, 2u}});
}

}  // namespace
}  // namespace vestibar::test
