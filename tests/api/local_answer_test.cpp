// The local route answered by the local model (routing.local-answer: model) and streams routed through the
// pipeline (routing.classify-streams), end to end against a fake local model and a fake upstream: what the
// local model receives, what the client sees, the upstream behind every local-model fault, and the counters.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>

#include "log/logging.hpp"
#include "support/chat_samples.hpp"
#include "support/client_connection.hpp"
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
constexpr std::string_view kRefusingUrl = "http://127.0.0.1:1";
// Two lines, so that the cut to one line shows; "list the" makes it SHELL for the keywords too.
constexpr std::string_view kUserText = "list the files\nin src";
constexpr std::string_view kWarning = "Local model could not answer: ";

bool is_classification(const ReceivedRequest& r) {
    return r.body.find("You are a JSON-only response bot") != std::string::npos;
}

// The local model: classifies every request as `classification` and answers the others by `answer`.
FakeHttpServer::Script local_model(std::string_view classification, FakeHttpServer::Script answer) {
    return [reply = classification_reply(classification), answer](FakeConnection& c, const ReceivedRequest& r) {
        if (is_classification(r)) c.write(reply);
        else answer(c, r);
    };
}

std::string chunk_event(std::string_view content) {
    return R"(data: {"id":"l1","object":"chat.completion.chunk","created":1,"model":"m",)"
           R"("choices":[{"index":0,"delta":{"content":")" +
           std::string(content) + R"("},"finish_reason":null}]})" + "\n\n";
}

const std::string kUpstreamEvents = chunk_event("from upstream") + usage_event(7, 3) + "data: [DONE]\n\n";
const std::string kUpstreamCompletion = completion_body(7, 3, "from upstream");

// The upstream: a completion, or events when the request asks for a stream; with a request id.
void upstream_answer(FakeConnection& c, const ReceivedRequest& r) {
    if (r.body.find(R"("stream":true)") == std::string::npos) {
        c.write(http_reply(200, kUpstreamCompletion, "application/json", "x-request-id: up-1\r\n"));
        return;
    }
    c.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nx-request-id: up-1\r\n"
            "transfer-encoding: chunked\r\n\r\n");
    c.write(chunk(kUpstreamEvents));
    c.write("0\r\n\r\n");
}

Config answering_config(const std::string& upstream_base, const std::string& llm_base) {
    auto c = test_config(upstream_base, llm_base);
    c.routing.local_answer = LocalAnswer::model;
    c.routing.classify_streams = true;
    c.llm.timeout_secs = 1;
    c.text_compression.max_files_in_listing = 1;
    return c;
}

std::string metrics_of(std::uint16_t port) {
    auto r = http_exchange(port, get("/metrics"));
    return r ? r->body : std::string();
}

// A chat request and its reply, with time for the local model's time limit to pass first.
std::optional<HttpReply> chat_exchange(std::uint16_t port, std::string_view body) {
    return http_exchange(port, post_json("/v1/chat/completions", body), scaled(20s));
}

TEST(LocalAnswer, TheLocalModelGetsTheRequestAsSentAndItsReplyIsRelayed) {
    FakeHttpServer upstream(upstream_answer);
    const std::string answer = completion_body(30, 12, "src holds main.cpp");
    FakeHttpServer llm(local_model(
        kShell, always(http_reply(200, answer, "application/json", "x-request-id: loc-1\r\nserver: local\r\n"))));
    TestServer server(answering_config(upstream.url() + "/v1", llm.url()));
    logging::Capture capture;

    const std::string messages =
        R"([{"role":"developer","content":"be terse"},{"role":"user","content":"list the files in src"}])";
    const std::string body = R"({"model":"gpt-x","messages":)" + messages +
                             R"(,"temperature":0.2,"seed":4,"response_format":{"type":"text"}})";
    auto r = http_exchange(server.port(), post_json("/v1/chat/completions", body,
                                                    "authorization: Bearer sk-secret\r\nuser-agent: agent/1\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, answer);
    EXPECT_EQ(r->headers["content-type"], "application/json");
    EXPECT_EQ(r->headers["x-request-id"], "loc-1");
    EXPECT_EQ(r->headers.count("server"), 0u);
    EXPECT_EQ(r->headers.count("x-vestibar-request-id"), 0u);
    EXPECT_NE(r->headers["server-timing"].find(", local;dur="), std::string::npos) << r->headers["server-timing"];

    ASSERT_EQ(llm.requests().size(), 2u);
    const auto asked = llm.requests()[1];
    EXPECT_EQ(asked.body, R"({"model":")" + std::string(kLocalModel) + R"(","messages":)" + messages +
                              R"(,"temperature":0.2,"seed":4,"response_format":{"type":"text"}})");
    for (const char* name : {"authorization", "user-agent"}) EXPECT_EQ(asked.headers.count(name), 0u) << name;
    EXPECT_TRUE(upstream.requests().empty());
    EXPECT_TRUE(capture.has("vestibar::server", "Intent: SHELL, Route: local_only, Local: true"));
    for (const auto& line : capture.lines()) EXPECT_LT(line.level, spdlog::level::warn) << line.message;

    expect_counters(stats_of(server.port()), {
        {{"local", "requests"}, 1u},
        {{"local", "input_tokens_estimated"}, 7u},  // 8/4 + 21/4
        {{"local", "model_input_tokens"}, 30u},
        {{"local", "model_output_tokens"}, 12u},
        {{"local", "upstream_fallbacks"}, 0u},
        {{"remote", "requests"}, 0u},
        {{"per_model", "gpt-x", "requests"}, 0u},
    });
    const auto metrics = metrics_of(server.port());
    EXPECT_NE(metrics.find(R"(vestibar_tokens_total{direction="input",model=")" + std::string(kLocalModel) +
                           R"(",route="local_only"} 30)"),
              std::string::npos)
        << metrics;
}

// Holds the local model's stream after its first event until the test lets it go on.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard l(m);
        open = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock l(m);
        cv.wait_for(l, 10s, [&] { return open; });
    }
};

TEST(LocalAnswer, AStreamedAnswerIsRelayedAsItArrivesAndItsUsageCounted) {
    Gate gate;
    FakeHttpServer upstream(upstream_answer);
    FakeHttpServer llm(local_model(kShell, [&](FakeConnection& c, const ReceivedRequest&) {
        c.write(chunked_head(200));
        c.write(chunk(": warming up\n\n" + chunk_event("a")));
        gate.wait();
        c.write(chunk(chunk_event("b") + usage_event(11, 4) + "data: [DONE]\n\n"));
        c.write("0\r\n\r\n");
    }));
    TestServer server(answering_config(upstream.url() + "/v1", llm.url()));

    ClientConnection client(server.port());
    ASSERT_TRUE(client.send(post_json("/v1/chat/completions", chat_body("gpt-x", "list the files in src", true))));
    // The first event reaches the client while the local model holds back the rest.
    ASSERT_TRUE(client.read_until(R"("content":"a")", scaled(10s)));
    gate.release();
    auto reply = client.read_reply(scaled(10s));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->headers["content-type"], "text/event-stream");
    EXPECT_EQ(reply->body, ": warming up\n\n" + chunk_event("a") + chunk_event("b") + usage_event(11, 4) +
                               "data: [DONE]\n\n");

    ASSERT_EQ(llm.requests().size(), 2u);
    EXPECT_EQ(llm.requests()[1].body, R"({"model":")" + std::string(kLocalModel) +
                                          R"(","messages":[{"role":"user","content":"list the files in src"}],)"
                                          R"("stream":true,"stream_options":{"include_usage":true}})");
    EXPECT_TRUE(upstream.requests().empty());
    expect_counters(stats_of(server.port()), {
        {{"local", "requests"}, 1u},
        {{"local", "model_input_tokens"}, 11u},
        {{"local", "model_output_tokens"}, 4u},
        {{"remote", "stream_requests"}, 0u},
        {{"remote", "stream_input_tokens"}, 0u},
    });
}

struct Fault {
    const char* name;
    bool stream;
    FakeHttpServer::Script answer;  // empty: nothing listens, for classification nor answers
    const char* reason_start;
    bool classified = true;  // the classification is answered (else the local model is not asked to answer)
};

const std::string kJsonError = R"({"error":{"message":"model not loaded"}})";

std::vector<Fault> local_model_faults() {
    const auto hangs = [](FakeConnection& c, const ReceivedRequest&) { c.wait_for_peer_close(30s); };
    return {
        {"refuses", false, nullptr, "it did not answer the classification: HTTP request error: ", false},
        // Not asked a second time: a hanging model costs its time limit once.
        {"hangs, the classification too", false, hangs,
         "it did not answer the classification: Timeout error: LLM request timed out after 1s", false},
        {"resets", false, [](FakeConnection& c, const ReceivedRequest&) { c.reset(); }, "it did not answer: "},
        {"hangs past the limit", false, hangs, "no answer within 1s"},
        {"answers 500", false, always(http_reply(500, kJsonError)), "it answered 500 Internal Server Error"},
        {"answers garbage", false, always(http_reply(200, "<html>", "text/html")),
         "its reply is not a chat completion: "},
        {"answers JSON that is not a completion", false, always(http_reply(200, kJsonError)),
         "its reply is not a chat completion: "},
        {"refuses a stream", true, nullptr, "it did not answer the classification: ", false},
        {"answers a stream with 503", true, always(http_reply(503, kJsonError)),
         "it answered 503 Service Unavailable"},
        {"answers a stream with JSON", true, always(http_reply(200, completion_body(1, 1))),
         "it answered application/json, not an event stream"},
        {"hangs after the stream's head", true,
         [](FakeConnection& c, const ReceivedRequest&) {
             c.write(chunked_head(200));
             c.wait_for_peer_close(30s);
         },
         "no answer within 1s"},
        {"ends the stream before its first event", true,
         [](FakeConnection& c, const ReceivedRequest&) {
             c.write(chunked_head(200) + chunk(": hello\n\n") + "0\r\n\r\n");
         },
         "its stream ended before its first event"},
        {"breaks the stream before its first event", true,
         [](FakeConnection& c, const ReceivedRequest&) {
             c.write(chunked_head(200) + chunk("data: {\"id\":"));
             c.reset();
         },
         "its reply broke off: "},
        {"streams an error event", true,
         always(chunked_head(200) + chunk("data: " + kJsonError + "\n\n") + "0\r\n\r\n"),
         "its stream is not a chat-completion stream"},
    };
}

// Whatever the local model does wrong before a byte went out, the client gets the upstream's answer to the
// request as remote_only would send it, and one WARN line says why.
TEST(LocalAnswer, EachLocalModelFaultFallsBackToTheUpstream) {
    for (const auto& fault : local_model_faults()) {
        SCOPED_TRACE(fault.name);
        FakeHttpServer upstream(upstream_answer);
        std::unique_ptr<FakeHttpServer> llm;
        if (fault.answer)
            llm = std::make_unique<FakeHttpServer>(fault.classified ? local_model(kShell, fault.answer) : fault.answer);
        logging::Capture capture;
        TestServer server(answering_config(upstream.url() + "/v1", llm ? llm->url() : std::string(kRefusingUrl)));

        const auto started = std::chrono::steady_clock::now();
        auto r = chat_exchange(server.port(), chat_body("gpt-x", kUserText, fault.stream));
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, fault.stream ? kUpstreamEvents : kUpstreamCompletion);
        EXPECT_EQ(r->headers["x-vestibar-request-id"], "up-1");
        // A hanging local model costs its time limit, then the upstream answers at once.
        EXPECT_LT(took, 1s + scaled(3s));

        std::vector<std::string> warnings;
        for (const auto& line : capture.lines())
            if (line.level == spdlog::level::warn && line.target == "vestibar::server")
                warnings.push_back(line.message);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with(std::string(kWarning) + fault.reason_start)) << warnings[0];
        EXPECT_TRUE(warnings[0].ends_with("; sending the request upstream")) << warnings[0];
        if (llm) EXPECT_EQ(llm->requests().size(), fault.classified ? 2u : 1u);

        ASSERT_EQ(upstream.requests().size(), 1u);
        const std::string sent = upstream.requests()[0].body;
        EXPECT_NE(sent.find(R"("content":"[Output truncated: 2 lines -> showing first 1]\nlist the files\n")"),
                  std::string::npos)
            << sent;
        EXPECT_EQ(sent.find(kLocalModel), std::string::npos) << sent;
        expect_counters(stats_of(server.port()), {
            {{"local", "requests"}, 0u},
            {{"local", "upstream_fallbacks"}, 1u},
            {{"remote", "requests"}, fault.stream ? 0u : 1u},
            {{"remote", "stream_requests"}, fault.stream ? 1u : 0u},
            {{"remote", "total_tokens"}, 10u},
            {{"per_model", "gpt-x", "input_tokens"}, 7u},
        });
        EXPECT_NE(metrics_of(server.port()).find(R"(route="local_fallback",status="2xx"} 1)"), std::string::npos);
        // The dashboard counts it under the same route.
        auto dashboard = http_exchange(server.port(), get("/dashboard/data"));
        ASSERT_TRUE(dashboard);
        const auto by_route = boost::json::parse(dashboard->body).at("requests_by_route");
        EXPECT_EQ(by_route.at("local_fallback").as_int64(), 1) << dashboard->body;
        EXPECT_EQ(by_route.at("remote_only").as_int64(), 0) << dashboard->body;
    }
}

// Once the first event has gone to the client there is no going back: a local stream that breaks then ends
// as a broken upstream stream does, and the upstream is not asked.
TEST(LocalAnswer, AStreamThatBreaksAfterItsFirstEventEndsBroken) {
    FakeHttpServer upstream(upstream_answer);
    FakeHttpServer llm(local_model(kShell, [](FakeConnection& c, const ReceivedRequest&) {
        c.write(chunked_head(200) + chunk(chunk_event("a")));
        std::this_thread::sleep_for(50ms);
        c.write("5\r\ndata:");
        c.reset();
    }));
    TestServer server(answering_config(upstream.url() + "/v1", llm.url()));
    logging::Capture capture;

    ClientConnection client(server.port());
    ASSERT_TRUE(client.send(post_json("/v1/chat/completions", chat_body("gpt-x", kUserText, true))));
    bool closed = false;
    const std::string raw = client.read_to_end(scaled(10s), &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 ")) << raw;
    EXPECT_NE(raw.find(R"("content":"a")"), std::string::npos) << raw;
    EXPECT_FALSE(raw.ends_with("0\r\n\r\n")) << raw;  // no last chunk: the client sees the stream break
    EXPECT_TRUE(upstream.requests().empty());
    for (const auto& m : capture.messages("vestibar::server")) EXPECT_FALSE(m.starts_with(kWarning)) << m;
    expect_counters(stats_of(server.port()), {{{"local", "requests"}, 1u}, {{"local", "upstream_fallbacks"}, 0u}});
}

// With classify-streams, a stream goes where its classification routes it; the bypass still skips it all.
TEST(ClassifiedStreams, AreRoutedEachWayAndTheBypassStaysABypass) {
    struct Case {
        const char* name;
        std::string_view classification;
        std::string headers;
        bool local;
        bool classified;
    } cases[] = {
        {"local_only", kShell, "", true, true},
        {"remote_only", kArchitecture, "", false, true},
        {"bypass", kShell, "x-vestibar-bypass: true\r\n", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer upstream(upstream_answer);
        FakeHttpServer llm(local_model(c.classification, always(http_reply(599, "not asked"))));
        auto config = test_config(upstream.url() + "/v1", llm.url());
        config.routing.classify_streams = true;
        config.text_compression.max_files_in_listing = 1;
        TestServer server(config);

        const std::string body =
            R"({"model":"gpt-x","messages":[{"role":"user","content":"list the files\nin src"}],)"
            R"("stream":true,"stream_options":{"include_usage":true}})";
        auto r = http_exchange(server.port(), post_json("/v1/chat/completions", body, c.headers));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->headers["content-type"], "text/event-stream");
        EXPECT_EQ(llm.requests().size(), c.classified ? 1u : 0u);
        if (c.local) {
            EXPECT_TRUE(r->body.starts_with(
                R"(data: {"choices":[{"delta":{"content":"Task handled locally by VESTIBAR.","role":"assistant"},)"))
                << r->body;
            EXPECT_NE(r->body.find(R"("finish_reason":"stop")"), std::string::npos) << r->body;
            EXPECT_NE(r->body.find(R"("usage":{"completion_tokens":8,"prompt_tokens":5,"total_tokens":13})"),
                      std::string::npos)
                << r->body;
            EXPECT_TRUE(r->body.ends_with("data: [DONE]\n\n")) << r->body;
            EXPECT_TRUE(upstream.requests().empty());
        } else {
            EXPECT_EQ(r->body, kUpstreamEvents);
            ASSERT_EQ(upstream.requests().size(), 1u);
            const bool cut = upstream.requests()[0].body.find("[Output truncated") != std::string::npos;
            EXPECT_EQ(cut, c.classified) << upstream.requests()[0].body;
            EXPECT_EQ(r->headers.count("x-vestibar-request-id"), c.classified ? 1u : 0u);
        }
        expect_counters(stats_of(server.port()), {
            {{"local", "requests"}, c.local ? 1u : 0u},
            {{"local", "input_tokens_estimated"}, c.local ? 5u : 0u},
            {{"remote", "stream_requests"}, c.local ? 0u : 1u},
            {{"remote", "stream_input_tokens"}, c.local ? 0u : 7u},
        });
        const auto metrics = metrics_of(server.port());
        const char* route = c.local ? "local_only" : c.classified ? "remote_only" : "stream";
        EXPECT_NE(metrics.find("route=\"" + std::string(route) + "\",status=\"2xx\"} 1"), std::string::npos)
            << route;
    }
}

}  // namespace
}  // namespace vestibar::test

namespace vestibar::test {
namespace {

// routing.model-routes decides a chat request's route by its model alone: the classifier is not asked, a
// local one is answered by the local model, a remote one goes upstream compressed as remote_only would.
TEST(LocalAnswer, ModelRoutesDecideChatRequestsWithoutTheClassifier) {
    FakeHttpServer upstream(upstream_answer);
    const std::string answer = completion_body(30, 12, "src holds main.cpp");
    FakeHttpServer llm(local_model(kArchitecture, always(http_reply(200, answer))));
    auto config = answering_config(upstream.url() + "/v1", llm.url());
    config.routing.model_routes = {{"claude-*haiku*", ModelRouteTarget::local_only},
                                   {"*", ModelRouteTarget::remote_only}};
    TestServer server(config);

    auto local = chat_exchange(server.port(), chat_body("claude-haiku-4-5", "design a plugin system"));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->body, answer);
    auto remote = chat_exchange(server.port(), chat_body("gpt-x", kUserText));
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->body, kUpstreamCompletion);

    ASSERT_EQ(llm.requests().size(), 1u);
    EXPECT_FALSE(is_classification(llm.requests()[0]));
    ASSERT_EQ(upstream.requests().size(), 1u);
    // Cut to one line, as the remote route compresses.
    EXPECT_NE(upstream.requests()[0].body.find(R"("content":"[Output truncated: 2 lines -> showing first 1]\nlist the files\n")"),
              std::string::npos)
        << upstream.requests()[0].body;
}

}  // namespace
}  // namespace vestibar::test
