// Requests to relayed paths against a fake upstream: they reach it as the client sent them, its replies
// come back unchanged (event streams as they arrive), failures end as they do for chat completions, and
// each request is counted as the bypass counts one, with the usage its reply reports.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "support/chat_samples.hpp"
#include "support/client_connection.hpp"
#include "support/fake_http.hpp"
#include "support/http_call.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"

namespace vestibar::test {
namespace {

using namespace std::chrono_literals;

// A port nothing listens on.
constexpr std::string_view kRefusingUrl = "http://127.0.0.1:1/v1";

std::string request(std::string_view method, std::string_view target, std::string_view body = "",
                    std::string_view fields = "") {
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: localhost\r\n";
    r += fields;
    if (!body.empty() || method == "POST") r += "content-length: " + std::to_string(body.size()) + "\r\n";
    return r + "connection: close\r\n\r\n" + std::string(body);
}

std::string response_object(std::uint64_t input_tokens, std::uint64_t output_tokens) {
    return R"({"id":"resp_1","object":"response","status":"completed","model":"gpt-5-2025",)"
           R"("output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"hi"}]}],)"
           R"("usage":{"input_tokens":)" + std::to_string(input_tokens) +
           R"(,"input_tokens_details":{"cached_tokens":0},"output_tokens":)" + std::to_string(output_tokens) +
           R"(,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":)" +
           std::to_string(input_tokens + output_tokens) + "}}";
}

std::string response_event(std::string_view type, std::string_view data) {
    return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
}

// The events of a streamed Responses API reply: the first, the text, and the last, which has the usage.
std::vector<std::string> response_events(std::uint64_t input_tokens, std::uint64_t output_tokens) {
    return {
        response_event("response.created",
                       R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress","usage":null}})"),
        response_event("response.output_text.delta", R"({"type":"response.output_text.delta","delta":"hi"})"),
        response_event("response.completed", R"({"type":"response.completed","response":)" +
                                                 response_object(input_tokens, output_tokens) + "}"),
    };
}

std::string field(const HttpReply& r, const std::string& name) {
    const auto it = r.headers.find(name);
    return it == r.headers.end() ? "<absent>" : it->second;
}

// The metric lines of the server whose text holds every piece.
std::vector<std::string> metric_lines(std::uint16_t port, std::vector<std::string_view> pieces) {
    auto reply = http_exchange(port, get("/metrics"));
    std::vector<std::string> found;
    if (!reply) return found;
    std::size_t at = 0;
    while (at < reply->body.size()) {
        auto end = reply->body.find('\n', at);
        if (end == std::string::npos) end = reply->body.size();
        const std::string line = reply->body.substr(at, end - at);
        bool all = !line.starts_with("#");
        for (const auto piece : pieces) all = all && line.find(piece) != std::string::npos;
        if (all) found.push_back(line);
        at = end + 1;
    }
    return found;
}

constexpr std::string_view kReplyFields =
    "x-request-id: req-9\r\nx-ratelimit-remaining-tokens: 99\r\nset-cookie: s=1\r\nserver: up\r\n";

// A POST's body goes byte for byte with its content type and the client's end-to-end fields; the reply's
// status, content type and body come back unchanged with the fields clients read. Usage in either naming
// is counted as the bypass counts it, under the model the body names.
TEST(Relay, PostGoesAsSentAndItsReplyComesBackUnchanged) {
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        std::string content_type;
        std::string reply;
        std::string model;
        std::uint64_t input, output;
    };
    const std::vector<Case> cases = {
        {"responses", "/v1/responses", "{ \"model\" : \"gpt-5\", \"input\":\"caf\\u00e9\",  \"x\":1.50e+2 }",
         "application/json; charset=utf-8", response_object(36, 87), "gpt-5", 36, 87},
        {"embeddings", "/v1/embeddings", R"({"model":"text-embedding-3-small","input":["a","b"]})",
         "application/json", R"({"object":"list","data":[],"usage":{"prompt_tokens":8,"total_tokens":8}})",
         "text-embedding-3-small", 8, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer upstream(always(http_reply(200, c.reply, "application/json; charset=utf-8", kReplyFields)));
        auto config = test_config(upstream.url() + "/v1", std::string(kRefusingUrl));
        config.server.relay_paths = {"/v1/responses", "/v1/embeddings"};
        TestServer server(config);

        const std::string fields = "content-type: " + c.content_type +
                                   "\r\nauthorization: Bearer sk-1\r\nOpenAI-Beta: responses=v1\r\n"
                                   "accept-encoding: gzip\r\nx-vestibar-bypass: true\r\n";
        auto r = http_exchange(server.port(), request("POST", c.path, c.body, fields));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, c.reply);
        EXPECT_EQ(field(*r, "content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(field(*r, "x-request-id"), "req-9");
        EXPECT_EQ(field(*r, "x-ratelimit-remaining-tokens"), "99");
        EXPECT_EQ(field(*r, "set-cookie"), "<absent>");
        EXPECT_TRUE(field(*r, "server-timing").starts_with("vestibar;dur=")) << field(*r, "server-timing");
        EXPECT_NE(field(*r, "server-timing").find(", upstream;dur="), std::string::npos);

        ASSERT_EQ(upstream.requests().size(), 1u);
        const auto got = upstream.requests()[0];
        EXPECT_EQ(got.method, "POST");
        EXPECT_EQ(got.target, c.path);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.headers.at("content-type"), c.content_type);
        EXPECT_EQ(got.headers.at("authorization"), "Bearer sk-1");
        EXPECT_EQ(got.headers.at("openai-beta"), "responses=v1");
        EXPECT_EQ(got.headers.count("accept-encoding"), 0u);
        EXPECT_EQ(got.headers.count("x-vestibar-bypass"), 0u);

        expect_counters(stats_of(server.port()), {
            {{"requests_processed"}, 1u},
            {{"remote", "bypass_requests"}, 1u},
            {{"remote", "input_tokens"}, c.input},
            {{"remote", "output_tokens"}, c.output},
            {{"remote", "stream_requests"}, 0u},
            {{"per_model", c.model, "requests"}, 1u},
            {{"per_model", c.model, "input_tokens"}, c.input},
        });
        EXPECT_EQ(metric_lines(server.port(), {"vestibar_requests_total{", "endpoint=\"" + c.path + "\"",
                                               "route=\"relay\"", "status=\"2xx\"", "} 1"})
                      .size(),
                  1u);
        EXPECT_EQ(metric_lines(server.port(), {"vestibar_tokens_total{", "direction=\"input\"",
                                               "model=\"" + c.model + "\"", "route=\"relay\"",
                                               "} " + std::to_string(c.input)})
                      .size(),
                  1u);
    }
}

// Each event reaches the client before the upstream sends the next: the upstream waits for the client to
// have the first one. The usage of "response.completed" is counted.
TEST(Relay, EventsAreRelayedAsTheyArrive) {
    const auto events = response_events(11, 22);
    std::promise<void> client_has_first;
    auto first_read = client_has_first.get_future();
    std::atomic<bool> waited_in_vain{false};
    FakeHttpServer upstream([&](FakeConnection& c, const ReceivedRequest&) {
        c.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream; charset=utf-8\r\nx-request-id: req-s\r\n"
                "transfer-encoding: chunked\r\n\r\n");
        c.write(chunk(events[0]));
        if (first_read.wait_for(10s) != std::future_status::ready) waited_in_vain = true;
        for (std::size_t i = 1; i < events.size(); ++i) c.write(chunk(events[i]));
        c.write("0\r\n\r\n");
    });
    TestServer server(test_config(upstream.url() + "/v1", std::string(kRefusingUrl)));

    ClientConnection conn(server.port());
    const std::string body = R"({"model":"gpt-5","input":"hi","stream":true})";
    const auto sent = std::chrono::steady_clock::now();
    conn.send(request("POST", "/v1/responses", body, "content-type: application/json\r\n"));
    ASSERT_TRUE(conn.read_until(events[0], 5s)) << "the first event was held back";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    client_has_first.set_value();
    bool closed = false;
    const auto raw = conn.read_to_end(10s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(waited_in_vain);
    auto r = parse_reply(raw, true);
    ASSERT_TRUE(r) << raw;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, events[0] + events[1] + events[2]);
    EXPECT_EQ(field(*r, "content-type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(field(*r, "x-request-id"), "req-s");
    EXPECT_TRUE(field(*r, "server-timing").starts_with("vestibar;dur=")) << field(*r, "server-timing");

    expect_counters(stats_of(server.port()), {
        {{"requests_processed"}, 1u},
        {{"remote", "bypass_requests"}, 1u},
        {{"remote", "input_tokens"}, 11u},
        {{"remote", "output_tokens"}, 22u},
        {{"remote", "stream_input_tokens"}, 0u},
        {{"per_model", "gpt-5", "requests"}, 1u},
        {{"per_model", "gpt-5", "output_tokens"}, 22u},
    });
    EXPECT_EQ(metric_lines(server.port(), {"vestibar_tokens_total{", "direction=\"output\"", "model=\"gpt-5\"",
                                           "route=\"relay\"", "} 22"})
                  .size(),
              1u);
}

// Any method, the path after "/v1" with its query, and no body where the client sent none. Replies of
// other methods than POST count the request but not the usage they repeat (a stored response). A body
// that is neither JSON nor an event stream is relayed as it comes, byte for byte.
TEST(Relay, OtherMethodsPathsAndBodiesGoAsSent) {
    const std::string binary("PK\x03\x04\0\xff\r\n", 8);
    struct Case {
        const char* method;
        std::string target;
        std::string reply;
        int status;
        std::string body;  // what the client gets
    };
    const std::vector<Case> cases = {
        {"GET", "/v1/responses/resp_1/input_items?limit=2&order=asc&include[]=x",
         http_reply(200, R"({"object":"list","data":[]})"), 200, R"({"object":"list","data":[]})"},
        {"GET", "/v1/responses/resp_1", http_reply(200, response_object(5, 6)), 200, response_object(5, 6)},
        {"DELETE", "/v1/responses/resp_1", http_reply(200, R"({"deleted":true})"), 200, R"({"deleted":true})"},
        {"GET", "/v1/files/file-1/content", http_reply(200, binary, "application/octet-stream"), 200, binary},
        // A head that announces a body it does not send, as replies to HEAD do.
        {"HEAD", "/v1/files/file-1", http_reply(200, "{}").substr(0, http_reply(200, "{}").size() - 2), 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        FakeHttpServer upstream(always(c.reply));
        auto config = test_config(upstream.url() + "/v1", std::string(kRefusingUrl));
        config.server.relay_paths = {"/v1/responses", "/v1/files"};
        TestServer server(config);

        auto r = http_exchange(server.port(), request(c.method, c.target, "", "authorization: Bearer sk-1\r\n"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        ASSERT_EQ(upstream.requests().size(), 1u);
        const auto got = upstream.requests()[0];
        EXPECT_EQ(got.method, c.method);
        EXPECT_EQ(got.target, c.target);
        EXPECT_EQ(got.body, "");
        EXPECT_EQ(got.headers.count("content-length"), 0u);
        EXPECT_EQ(got.headers.count("content-type"), 0u);
        EXPECT_EQ(got.headers.at("authorization"), "Bearer sk-1");

        const std::string prefix = c.target.starts_with("/v1/files") ? "/v1/files" : "/v1/responses";
        expect_counters(stats_of(server.port()), {
            {{"remote", "bypass_requests"}, 1u},
            {{"remote", "input_tokens"}, 0u},
            {{"per_model", prefix, "requests"}, 1u},
        });
    }
}

// An error status is the upstream's answer, not a fault: it comes back as it was, on either kind of reply.
TEST(Relay, ErrorStatusesComeBackUnchanged) {
    const std::string error = R"({"error":{"message":"No response found","type":"invalid_request_error"}})";
    struct Case {
        const char* name;
        std::string reply;
        int status;
        std::string content_type;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"404 JSON", http_reply(404, error, "application/json", "x-request-id: req-4\r\n"), 404, "application/json",
         error},
        {"429 with retry-after", http_reply(429, error, "application/json", "retry-after: 3\r\n"), 429,
         "application/json", error},
        {"502 page", http_reply(502, "<html>bad gateway</html>", "text/html"), 502, "text/html",
         "<html>bad gateway</html>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer upstream(always(c.reply));
        TestServer server(test_config(upstream.url() + "/v1", std::string(kRefusingUrl)));
        auto r = http_exchange(server.port(), request("POST", "/v1/responses", R"({"model":"m","stream":true})",
                                                      "content-type: application/json\r\n"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(field(*r, "content-type"), c.content_type);
        EXPECT_EQ(r->body, c.body);
        if (c.status == 404) EXPECT_EQ(field(*r, "x-request-id"), "req-4");
        if (c.status == 429) EXPECT_EQ(field(*r, "retry-after"), "3");
        EXPECT_EQ(counter(stats_of(server.port()), {"per_model", "m", "requests"}), 1u);
    }
}

// The same failure gives the same reply on a relayed path as on the bypass: status, code and message,
// but for the URL it names.
TEST(Relay, UpstreamFailuresEndAsTheyDoForChatCompletions) {
    struct Fault {
        const char* name;
        std::function<void(FakeConnection&)> act;  // empty: nothing listens
    };
    const std::vector<Fault> faults = {
        {"refuses", nullptr},
        {"stalls before the head", [](FakeConnection& c) { c.wait_for_peer_close(10s); }},
        {"stalls mid-body",
         [](FakeConnection& c) {
             const auto full = http_reply(200, completion_body(5, 5));
             c.write(full.substr(0, full.size() - 20));
             c.wait_for_peer_close(10s);
         }},
        {"not HTTP", [](FakeConnection& c) {
             c.write("SSH-2.0-OpenSSH_9.2\r\n\r\n");
             c.close_after();
         }},
    };
    // Without the URL, which differs by path.
    const auto without_url = [](const std::string& message) {
        const auto open = message.find(" (");
        const auto close = message.find("): ");
        if (open == std::string::npos || close == std::string::npos) return message;
        return message.substr(0, open) + message.substr(close + 1);
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        std::unique_ptr<FakeHttpServer> upstream;
        if (fault.act)
            upstream = std::make_unique<FakeHttpServer>(
                [&](FakeConnection& c, const ReceivedRequest&) { fault.act(c); });
        auto config = test_config(upstream ? upstream->url() + "/v1" : std::string(kRefusingUrl),
                                  std::string(kRefusingUrl));
        config.server.upstream_timeout_secs = 1;
        TestServer server(config);

        auto bypass = http_exchange(server.port(), post_json("/v1/chat/completions", chat_body("m", "hi"),
                                                             "x-vestibar-bypass: true\r\n"));
        auto relayed = http_exchange(server.port(), post_json("/v1/responses", R"({"model":"m","input":"hi"})"));
        ASSERT_TRUE(bypass);
        ASSERT_TRUE(relayed);
        EXPECT_EQ(relayed->status, 502);
        EXPECT_EQ(relayed->status, bypass->status);
        EXPECT_EQ(field(*relayed, "content-type"), "application/json");
        boost::system::error_code ec;
        const auto got = boost::json::parse(relayed->body, ec);
        ASSERT_FALSE(ec) << relayed->body;
        const auto want = boost::json::parse(bypass->body);
        EXPECT_EQ(got.at("error").at("code"), want.at("error").at("code"));
        EXPECT_EQ(without_url(std::string(got.at("error").at("message").as_string())),
                  without_url(std::string(want.at("error").at("message").as_string())));
        EXPECT_NE(got.at("error").at("message").as_string().find("/v1/responses"), std::string::npos) << relayed->body;
        EXPECT_EQ(counter(stats_of(server.port()), {"remote", "bypass_requests"}), 0u);
    }
}

TEST(Relay, ClientLeavingMidStreamClosesTheUpstreamConnection) {
    std::promise<bool> released;
    FakeHttpServer upstream([&](FakeConnection& c, const ReceivedRequest&) {
        c.write(chunked_head(200) + chunk(response_events(1, 1)[0]));
        released.set_value(c.wait_for_peer_close(20s));
    });
    auto config = test_config(upstream.url() + "/v1", std::string(kRefusingUrl));
    config.server.upstream_timeout_secs = 60;  // far beyond the wait
    TestServer server(config);
    {
        ClientConnection conn(server.port());
        conn.send(post_json_kept("/v1/responses", R"({"model":"m","stream":true})"));
        ASSERT_TRUE(conn.read_until("response.created"));
    }
    EXPECT_TRUE(released.get_future().get()) << "the upstream connection outlived the client";
    EXPECT_EQ(http_exchange(server.port(), get("/health"))->status, 200);
}

// Only listed prefixes are relayed, and only paths that cannot be read upstream as another one; neither
// kind of refusal reaches the upstream.
TEST(Relay, UnlistedPathsStay404AndUnsafeOnesAre400) {
    FakeHttpServer upstream(always(http_reply(200, "{}")));
    struct Case {
        std::vector<RelayPath> relay_paths;
        std::string target;
        int status;
    };
    const std::vector<RelayPath> standard = default_relay_paths();
    const std::vector<Case> cases = {
        {standard, "/v1/embeddings", 404},
        {standard, "/v1/responsesx", 404},
        {standard, "/v1/Responses", 404},
        {standard, "/v1/respons", 404},
        {standard, "/v1/messagesx", 404},
        {{}, "/v1/responses", 404},
        {{}, "/v1/messages", 404},
        {standard, "http://127.0.0.1:1/v1/responses", 404},
        {standard, "/v1/responses/../chat/completions", 400},
        {standard, "/v1/responses/%2e%2e/models", 400},
        {standard, "/v1/responses/..%2fmodels", 400},
        {standard, "/v1/responses/a%5c..%5cb", 400},
        {standard, "/v1/responses//evil.example/x", 400},
        {standard, "/v1/responses/a\\..\\b", 400},
        {standard, "/v1/messages/../models", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto config = test_config(upstream.url() + "/v1", std::string(kRefusingUrl));
        config.server.relay_paths = c.relay_paths;
        TestServer server(config);
        auto r = http_exchange(server.port(), post_json(c.target, R"({"model":"m"})"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.status == 400) {
            const auto body = boost::json::parse(r->body);
            EXPECT_EQ(body.at("error").at("code"), "INVALID_REQUEST");
        }
        EXPECT_EQ(counter(stats_of(server.port()), {"requests_processed"}), 0u);
    }
    EXPECT_EQ(upstream.requests().size(), 0u);
}

// An entry that names its own upstream sends its requests there, by the same rules (the path after "/v1"
// on that base URL, the query, the client's headers, the time limit); every other path and chat
// completions still go to server.upstream-url. Out of the box /v1/messages is relayed too.
TEST(Relay, AnEntryWithItsOwnUpstreamSendsItsRequestsThere) {
    const std::string messages_reply =
        R"({"id":"msg_1","type":"message","role":"assistant","content":[],)"
        R"("usage":{"input_tokens":3,"output_tokens":4}})";
    FakeHttpServer main_upstream(always(http_reply(200, response_object(1, 2), "application/json", kReplyFields)));
    FakeHttpServer own_upstream([&](FakeConnection& c, const ReceivedRequest& r) {
        if (r.target.find("/stall") != std::string::npos) c.wait_for_peer_close(10s);
        else c.write(http_reply(200, messages_reply, "application/json", kReplyFields));
    });
    auto config = test_config(main_upstream.url() + "/v1", std::string(kRefusingUrl));
    config.server.upstream_timeout_secs = 1;
    ASSERT_EQ(config.server.relay_paths, (std::vector<RelayPath>{"/v1/responses", "/v1/messages"}));
    config.server.relay_paths[1].upstream_url = own_upstream.url() + "/api/v1";
    TestServer server(config);

    const std::string fields = "content-type: application/json\r\nx-api-key: sk-ant-1\r\n"
                               "anthropic-version: 2023-06-01\r\n";
    const std::string body = R"({"model":"claude-x","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
    for (const std::string target : {"/v1/messages", "/v1/messages/count_tokens?beta=true"}) {
        SCOPED_TRACE(target);
        auto r = http_exchange(server.port(), request("POST", target, body, fields));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, messages_reply);
        EXPECT_EQ(field(*r, "x-request-id"), "req-9");
    }
    auto responses = http_exchange(server.port(), post_json("/v1/responses", R"({"model":"gpt-5","input":"hi"})"));
    ASSERT_TRUE(responses);
    EXPECT_EQ(responses->body, response_object(1, 2));
    auto chat = http_exchange(server.port(), post_json("/v1/chat/completions", chat_body("m", "hi"),
                                                       "x-vestibar-bypass: true\r\n"));
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->status, 200);

    // Past the time limit, the entry's upstream gives the 502 of any upstream that does not answer.
    const auto sent = std::chrono::steady_clock::now();
    auto stalled = http_exchange(server.port(), request("POST", "/v1/messages/stall", body, fields), scaled(10s));
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->status, 502);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, scaled(5s));

    const auto own = own_upstream.requests();
    ASSERT_EQ(own.size(), 3u);
    EXPECT_EQ(own[0].target, "/api/v1/messages");
    EXPECT_EQ(own[1].target, "/api/v1/messages/count_tokens?beta=true");
    EXPECT_EQ(own[2].target, "/api/v1/messages/stall");
    for (const auto& got : own) {
        EXPECT_EQ(got.method, "POST");
        EXPECT_EQ(got.body, body);
        EXPECT_EQ(got.headers.at("x-api-key"), "sk-ant-1");
        EXPECT_EQ(got.headers.at("anthropic-version"), "2023-06-01");
    }
    const auto main = main_upstream.requests();
    ASSERT_EQ(main.size(), 2u);
    EXPECT_EQ(main[0].target, "/v1/responses");
    EXPECT_EQ(main[1].target, "/v1/chat/completions");

    EXPECT_EQ(counter(stats_of(server.port()), {"per_model", "claude-x", "requests"}), 2u);
    EXPECT_EQ(metric_lines(server.port(), {"vestibar_requests_total{", "endpoint=\"/v1/messages\"",
                                           "route=\"relay\"", "status=\"2xx\"", "} 2"})
                  .size(),
              1u);
}

}  // namespace
}  // namespace vestibar::test
