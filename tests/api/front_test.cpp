// The server end to end: a real listener, a scripted fake upstream and fake local model on loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include <boost/json/parse.hpp>

#include "log/logging.hpp"
#include "support/chat_samples.hpp"
#include "support/client_connection.hpp"
#include "support/fake_http.hpp"
#include "support/http_call.hpp"
#include "support/log_capture.hpp"
#include "support/test_server.hpp"

namespace vestibar::test {
namespace {

// Runs the server against fake peers on loopback and checks replies, forwarded requests, log lines
// and the counters it reports. The Front fixture supplies an upstream and a local model with fixed
// answers, and tests replace either one when they need a refusal, a paced stream or a dead port. A
// test usually builds the config from the fakes' URLs, starts a TestServer, makes an HTTP exchange
// and then reads the fakes' recorded requests and stats_of. Tests about timing, pipelining or
// disconnects use a client connection directly, to control when bytes are read.
constexpr std::string_view kCompletion =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"up","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})";

// GoogleTest builds a new fixture for each test, so recorded requests start empty. A TestServer
// local to a test body is destroyed before these members, which means the fakes outlive the server
// that calls them.
struct Front : ::testing::Test {
    FakeHttpServer upstream{always(http_reply(200, kCompletion, "application/json", "x-request-id: req-42\r\n"))};
    // ARCHITECTURE sends a request to the remote route, so by default a classified request reaches
    // the upstream.
    FakeHttpServer llm{always(classification_reply(R"({"intent":"ARCHITECTURE","confidence":0.9,"reasoning":"r"})"))};
};

TEST_F(Front, SmallEndpointsAnswerEveryMethodWithCors) {
    TestServer server(test_config(upstream.url() + "/v1", llm.url()));
    for (auto method : {"GET", "POST", "DELETE"}) {
        auto r = http_exchange(server.port(), get("/health", method));
        ASSERT_TRUE(r) << method;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, R"({"service":"vestibar","status":"healthy","version":"0.1.0"})");
        EXPECT_EQ(r->headers["content-type"], "application/json");
        EXPECT_EQ(r->headers["access-control-allow-origin"], "*");
    }
    auto models = http_exchange(server.port(), get("/v1/models"));
    ASSERT_TRUE(models);
    // The list holds the local model alone and is answered without asking the upstream for its own
    // models.
    EXPECT_EQ(models->body,
              R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model","owned_by":"vestibar"}],"object":"list"})");

    auto missing = http_exchange(server.port(), get("/nope"));
    ASSERT_TRUE(missing);
    // The CORS fields are checked on the 404 as well, because a browser hides a cross-origin reply
    // that lacks them, its status included.
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "");
    EXPECT_EQ(missing->headers["access-control-allow-origin"], "*");
    EXPECT_EQ(missing->headers["vary"], "origin, access-control-request-method, access-control-request-headers");

    // A browser sends this OPTIONS request before a cross-origin JSON post, so it has to succeed
    // with no content type and no body.
    auto preflight = http_exchange(server.port(), get("/v1/chat/completions", "OPTIONS"));
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 200);
    EXPECT_EQ(preflight->body, "");
    EXPECT_EQ(preflight->headers["access-control-allow-methods"], "GET,POST,OPTIONS");
    EXPECT_EQ(preflight->headers["access-control-allow-headers"], "*");
    expect_counters(stats_of(server.port()), {{{"requests_processed"}, 0u}});
}

TEST_F(Front, BodyRejectionsAreNotCounted) {
    TestServer server(test_config(upstream.url() + "/v1", llm.url()));
    const std::string valid = R"({"model":"m","messages":[]})";
    // The rows pin down which check wins. A GET without a content type gives 415, not 405; three
    // MiB of spaces give 413, not a parse error; cut-off JSON gives 400, while well-formed JSON
    // with an object for messages gives 422.
    struct Case {
        std::string request;
        int status;
        std::string body_start;
    } cases[] = {
        {"POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\ncontent-type: text/plain\r\ncontent-length: " +
             std::to_string(valid.size()) + "\r\n\r\n" + valid,
         415, "Expected request with `Content-Type: application/json`"},
        {"GET /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\n\r\n", 415, "Expected request"},
        {post_json("/v1/chat/completions", std::string(3 * 1024 * 1024, ' ')), 413,
         "Failed to buffer the request body: length limit exceeded"},
        {post_json("/v1/chat/completions", "{\"model\":"), 400, "Failed to parse the request body as JSON: "},
        {post_json("/v1/chat/completions", R"({"model":"m","messages":{}})"), 422,
         "Failed to deserialize the JSON body into the target type: messages"},
    };
    for (const auto& c : cases) {
        auto r = http_exchange(server.port(), c.request);
        ASSERT_TRUE(r) << c.body_start;
        EXPECT_EQ(r->status, c.status) << r->body;
        // rfind with position 0 is a prefix test. The parse error's own wording follows the prefix
        // and is left unchecked.
        EXPECT_EQ(r->body.rfind(c.body_start, 0), 0u) << r->body;
        EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
    }
    // A request refused at this stage neither raises the processed count nor reaches the upstream.
    expect_counters(stats_of(server.port()), {{{"requests_processed"}, 0u}});
    EXPECT_TRUE(upstream.requests().empty());
}

TEST_F(Front, ChunkedRequestBodiesAreAccepted) {
    TestServer server(test_config(upstream.url() + "/v1", llm.url()));
    const std::string body = R"({"model":"m","messages":[]})";
    // The body is cut after five bytes, inside the name "model", so neither chunk is valid JSON
    // and the server has to join them before parsing.
    std::string request =
        "POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
        "x-vestibar-bypass: true\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n" +
        chunk(body.substr(0, 5)) + chunk(body.substr(5)) + "0\r\n\r\n";
    auto r = http_exchange(server.port(), request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(upstream.requests().size(), 1u);
    EXPECT_EQ(upstream.requests()[0].body, body);
}

TEST_F(Front, BypassRelaysStatusBodyAndCredentialsVerbatim) {
    TestServer server(test_config(upstream.url() + "/v1", llm.url()));
    const std::string body = R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}],"seed":4,"temperature":1})";
    // The bypass value is in capitals to show that its case does not matter.
    auto r = http_exchange(server.port(), post_json("/v1/chat/completions", body,
                                                    "x-vestibar-bypass: TRUE\r\nauthorization: Bearer sk-secret\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kCompletion);
    // The upstream did send x-request-id, but the server's own request id field belongs to
    // classified requests and stays off a bypass.
    EXPECT_EQ(r->headers.count("x-vestibar-request-id"), 0u);
    ASSERT_EQ(upstream.requests().size(), 1u);
    const auto got = upstream.requests()[0];
    EXPECT_EQ(got.target, "/v1/chat/completions");
    EXPECT_EQ(got.headers.at("authorization"), "Bearer sk-secret");
    EXPECT_EQ(got.body, body);  // as written: member order and number spelling kept
    EXPECT_TRUE(llm.requests().empty());

    auto s = stats_of(server.port());
    // A bypass has its own counter and leaves the remote request count at 0, yet its tokens are
    // added to the remote totals: 7 in and 3 out, from kCompletion's usage. The per-model key is
    // the client's "gpt-x", not the "up" named in the reply.
    expect_counters(s, {
        {{"remote", "bypass_requests"}, 1u},
        {{"remote", "requests"}, 0u},
        {{"remote", "input_tokens"}, 7u},
        {{"per_model", "gpt-x", "requests"}, 1u},
        {{"per_model", "gpt-x", "output_tokens"}, 3u},
    });
}

TEST_F(Front, UpstreamErrorsAreRelayedAndUnreachableIs502) {
    FakeHttpServer denied(always(http_reply(401, R"({"error":{"message":"bad key"}})")));
    TestServer server(test_config(denied.url() + "/", llm.url()));
    const std::string body = R"({"model":"m","messages":[]})";
    auto r = http_exchange(server.port(), post_json("/v1/chat/completions", body, "x-vestibar-bypass: true\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, R"({"error":{"message":"bad key"}})");
    ASSERT_EQ(denied.requests().size(), 1u);
    EXPECT_EQ(denied.requests()[0].target, "//chat/completions");  // the base URL is used as written
    // The client sent no authorization, and the server must not add one of its own.
    EXPECT_EQ(denied.requests()[0].headers.count("authorization"), 0u);
    // The request counts as a bypass although the upstream refused it.
    expect_counters(stats_of(server.port()), {{{"remote", "bypass_requests"}, 1u}});

    // Relies on nothing listening on port 1 of loopback, so that the connection attempt fails.
    TestServer nowhere(test_config("http://127.0.0.1:1/v1", llm.url()));
    auto failed = http_exchange(nowhere.port(), post_json("/v1/chat/completions", body, "x-vestibar-bypass: true\r\n"));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 502);
    auto error = boost::json::parse(failed->body);
    EXPECT_EQ(error.at("error").at("code"), "UPSTREAM_ERROR");
    // Checks the prefix alone, as the rest of the message depends on how the connection failed.
    EXPECT_EQ(std::string(error.at("error").at("message").as_string()).rfind("Upstream error: Failed to call upstream: ", 0), 0u);
    // Unlike a rejected body, a request that fails at the upstream has been accepted and counts as
    // processed.
    expect_counters(stats_of(nowhere.port()), {{{"requests_processed"}, 1u}});
}

TEST_F(Front, RemoteRouteSendsCompressedMessagesAndCopiesRequestId) {
    auto config = test_config(upstream.url() + "/v1", llm.url());
    // A limit of 2 makes a three-line message long enough to be cut, which keeps the expected body
    // short.
    config.text_compression.max_files_in_listing = 2;
    TestServer server(config);
    // Has to be in place before the request is sent, or the routing line looked up below would be
    // missed.
    logging::Capture capture;
    const std::string body =
        R"({"model":"m","messages":[{"role":"system","content":"a\nb\nc"},{"role":"user","content":"1\n2\n3"}],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"b":1,"a":2}}}]})";
    auto r = http_exchange(server.port(), post_json("/v1/chat/completions", body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // On a classified route the upstream's x-request-id, req-42, comes back under the server's own
    // name.
    EXPECT_EQ(r->headers["x-vestibar-request-id"], "req-42");
    ASSERT_EQ(llm.requests().size(), 1u);
    ASSERT_EQ(upstream.requests().size(), 1u);
    // The user's three lines become a notice and the first two, while the system message, also
    // three lines, stays whole. The tool parameters keep b before a, so compression does not
    // reorder the rest of the request.
    EXPECT_EQ(upstream.requests()[0].body,
              R"({"model":"m","messages":[{"role":"system","content":"a\nb\nc"},{"role":"user","content":"[Output truncated: 3 lines -> showing first 2]\n1\n2\n"}],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"b":1,"a":2}}}]})");
    EXPECT_TRUE(capture.has("vestibar::server", "Intent: ARCHITECTURE, Route: remote_only, Local: false"));
    auto s = stats_of(server.port());
    expect_counters(s, {
        {{"remote", "requests"}, 1u},
        {{"remote", "total_tokens"}, 10u},
    });
}

TEST_F(Front, LocalRouteAnswersWithoutTheUpstream) {
    FakeHttpServer shell_llm(always(classification_reply(R"({"intent":"SHELL","confidence":0.95,"reasoning":"ls"})")));
    TestServer server(test_config(upstream.url() + "/v1", shell_llm.url()));
    logging::Capture capture;
    // The model is "other" on purpose: a local answer must name the local model, not the one the
    // client asked for.
    const std::string body =
        R"({"model":"other","messages":[{"role":"system","content":"0123456789"},{"role":"user","content":"list src now"}]})";
    auto r = http_exchange(server.port(), post_json("/v1/chat/completions", body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto reply = boost::json::parse(r->body);
    EXPECT_EQ(reply.at("id"), "vestibar-local");
    EXPECT_EQ(reply.at("model"), "qwen2-vl-7b-instruct-q4_k_m");
    // Integer division per message: the system text has 10 characters, giving 2, and "list src
    // now" has 12, giving 3, so the estimate is 5.
    EXPECT_EQ(reply.at("usage").at("prompt_tokens"), 5);  // 10/4 + 12/4
    EXPECT_EQ(reply.at("usage").at("total_tokens"), 13);
    EXPECT_TRUE(upstream.requests().empty());
    EXPECT_TRUE(capture.has("vestibar::server", "Pre-executing 1 local commands"));
    auto s = stats_of(server.port());
    expect_counters(s, {
        {{"local", "requests"}, 1u},
        {{"local", "input_tokens_estimated"}, 5u},
    });
}

TEST_F(Front, LocalModelDownFallsBackToKeywords) {
    // Nothing is expected to listen on port 1, so classification fails at the connection and the
    // keyword classifier has to decide.
    auto config = test_config(upstream.url() + "/v1", "http://127.0.0.1:1");
    TestServer server(config);
    logging::Capture capture;
    auto r = http_exchange(server.port(),
                           post_json("/v1/chat/completions", R"({"model":"m","messages":[{"role":"user","content":"who are you"}]})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(boost::json::parse(r->body).at("id"), "vestibar-local");  // META goes local
    const auto warnings = capture.messages("vestibar::pipeline");
    bool found = false;
    // The middle of the message is the system's error text, so only its start and end are
    // compared. The loop accepts the warning at any position among the pipeline's messages.
    for (const auto& w : warnings)
        found |= w.rfind("LLM classification failed: HTTP request error: ", 0) == 0 &&
                 w.ends_with(", falling back to fast classifier");
    EXPECT_TRUE(found);
    ASSERT_FALSE(capture.messages("vestibar::llm").empty());
    EXPECT_EQ(capture.messages("vestibar::llm")[0].rfind("LLM request error: ", 0), 0u);
}

// An upstream that sends one event, waits for the test's go-ahead, then sends the rest.
struct PacedStream {
    // Guards go, which the test thread sets and the fake server's thread reads.
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    // May run before the script starts to wait: the flag stays set, so the wakeup cannot be lost.
    void release() {
        std::lock_guard l(m);
        go = true;
        cv.notify_all();
    }
    FakeHttpServer::Script script() {
        // Captures this, so the PacedStream has to outlive the server that runs the script; the
        // test declares it first for that reason.
        return [this](FakeConnection& c, const ReceivedRequest&) {
            c.write(chunked_head(200));
            c.write(chunk("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"));
            std::unique_lock l(m);
            // The predicate covers spurious wakeups and an early release. The time limit lets the
            // script finish when a test fails before calling release.
            cv.wait_for(l, std::chrono::seconds(5), [&] { return go; });
            // The usage event is split between two chunks in the middle of its JSON and ends with
            // CRLF pairs. Counting its tokens therefore takes joining chunks and accepting both
            // kinds of line ending.
            c.write(chunk("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,"));
            c.write(chunk("\"completion_tokens\":5,\"total_tokens\":15}}\r\n\r\ndata: [DONE]\n\n"));
            c.write("0\r\n\r\n");
        };
    }
};

TEST_F(Front, StreamsAreRelayedAsTheyArriveAndCounted) {
    PacedStream paced;
    FakeHttpServer streaming(paced.script());
    TestServer server(test_config(streaming.url() + "/v1", llm.url()));

    const int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    const auto request = post_json("/v1/chat/completions", R"({"model":"s","messages":[],"stream":true})");
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));

    // The first event arrives while the upstream still holds the rest back.
    std::string raw;
    char buf[4096];
    // One recv may return just the head or part of an event, so bytes are gathered until the first
    // event's content shows up. A closed connection fails the assertion instead of looping.
    while (raw.find("\"a\"") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        raw.append(buf, static_cast<std::size_t>(n));
    }
    paced.release();
    // Reads until the server closes the connection, which is what ends this loop.
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);

    auto reply = parse_reply(raw, true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->headers["content-type"], "text/event-stream");
    EXPECT_EQ(reply->headers["cache-control"], "no-cache");
    EXPECT_EQ(reply->headers["x-accel-buffering"], "no");
    // The relayed body is the upstream's bytes with the chunk framing removed; the CRLF pair is
    // not normalised to plain newlines.
    EXPECT_EQ(reply->body,
              "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,"
              "\"completion_tokens\":5,\"total_tokens\":15}}\r\n\r\ndata: [DONE]\n\n");
    ASSERT_EQ(streaming.requests().size(), 1u);
    // The client did not ask for usage, so the server adds stream_options; without it an upstream
    // need not send the token counts checked below.
    EXPECT_EQ(streaming.requests()[0].body,
              R"({"model":"s","messages":[],"stream":true,"stream_options":{"include_usage":true}})");

    auto s = stats_of(server.port());
    // The split usage event gives 10 + 5 = 15 tokens. A stream counts under stream_requests and
    // leaves the model's plain request count at 0.
    expect_counters(s, {
        {{"remote", "stream_requests"}, 1u},
        {{"remote", "stream_input_tokens"}, 10u},
        {{"remote", "total_tokens"}, 15u},
        {{"per_model", "s", "stream_requests"}, 1u},
        {{"per_model", "s", "requests"}, 0u},
    });
}

TEST_F(Front, StreamErrorsKeepTheirStatusAndUnreachableIsCounted) {
    FakeHttpServer denied(always(http_reply(401, R"({"error":"no"})")));
    TestServer server(test_config(denied.url() + "/v1", llm.url()));
    logging::Capture capture;
    // The client sets include_usage to false itself, and the comparison below shows that its
    // choice is kept and nothing is added.
    const std::string body = R"({"model":"s","messages":[],"stream":true,"stream_options":{"include_usage":false}})";
    auto r = http_exchange(server.port(), post_json("/v1/chat/completions", body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    // The content type stays that of a stream even though the relayed error body is JSON.
    EXPECT_EQ(r->headers["content-type"], "text/event-stream");
    EXPECT_EQ(r->body, R"({"error":"no"})");
    EXPECT_EQ(denied.requests()[0].body, body);
    EXPECT_TRUE(capture.has("vestibar::server", "Stream upstream returned non-2xx: 401 Unauthorized (model=s)"));

    TestServer nowhere(test_config("http://127.0.0.1:1/v1", llm.url()));
    auto failed = http_exchange(nowhere.port(), post_json("/v1/chat/completions", body));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 502);
    auto s = stats_of(nowhere.port());
    // The stream is counted when it is attempted, so an upstream that cannot be reached still adds
    // one.
    expect_counters(s, {
        {{"remote", "stream_requests"}, 1u},
        {{"per_model", "s", "stream_requests"}, 1u},
    });
}

TEST_F(Front, ClientLeavingMidStreamClosesTheUpstreamConnection) {
    // Atomic because the fake server's thread sets it while the test thread polls it. Declared
    // before the server whose script refers to it, so it outlives that script.
    std::atomic<bool> upstream_saw_close{false};
    FakeHttpServer endless([&](FakeConnection& c, const ReceivedRequest&) {
        c.write(chunked_head(200));
        // 200 events 20 ms apart keep the stream going for about four seconds, longer than the two
        // seconds or so the test waits for the close.
        for (int i = 0; i < 200; ++i) {
            // A failed write is how the script learns that the server has dropped the connection.
            if (!c.write(chunk("data: {}\n\n"))) {
                upstream_saw_close = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    TestServer server(test_config(endless.url() + "/v1", llm.url()));
    const int fd = connect_loopback(server.port());
    const auto request = post_json("/v1/chat/completions", R"({"model":"s","messages":[],"stream":true})");
    ::send(fd, request.data(), request.size(), 0);
    char buf[256];
    // Waits for the first bytes, so that the client leaves a stream that is already running and
    // not a request still being set up.
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
    for (int i = 0; i < 200 && !upstream_saw_close; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(upstream_saw_close);
    // One client leaving must not take the server down with it.
    auto health = http_exchange(server.port(), get("/health"));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

TEST_F(Front, KeepAliveConnectionsAreReused) {
    TestServer server(test_config(upstream.url() + "/v1", llm.url()));
    const std::string body = R"({"model":"m","messages":[]})";
    // Three requests over two event loops mean that at least one loop serves twice and has to
    // reuse its idle upstream connection.
    for (int i = 0; i < 3; ++i) {
        auto r = http_exchange(server.port(), post_json("/v1/chat/completions", body, "x-vestibar-bypass: true\r\n"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    // Requests alternate between the server's two event loops, each with its own idle connections.
    EXPECT_LE(upstream.connections_accepted(), 2);

    // Pipelined requests on one client connection are answered in order.
    const int fd = connect_loopback(server.port());
    const std::string two = "GET /health HTTP/1.1\r\nhost: localhost\r\n\r\nGET /v1/models HTTP/1.1\r\nhost: localhost\r\n\r\n";
    ::send(fd, two.data(), two.size(), 0);
    std::string raw;
    char buf[4096];
    // Receives the length of the first reply, which is where the second one starts in raw.
    std::size_t used = 0;
    std::optional<HttpReply> first, second;
    while (!second) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        raw.append(buf, static_cast<std::size_t>(n));
        // Parsing starts again from the front after each read, because a read may end inside
        // either reply or bring both at once. The second is tried only once the first is complete,
        // as used has no meaning before that.
        first = parse_reply(raw, false, &used);
        if (first) second = parse_reply(std::string_view(raw).substr(used), false);
    }
    ::close(fd);
    EXPECT_EQ(first->body, R"({"service":"vestibar","status":"healthy","version":"0.1.0"})");
    EXPECT_NE(second->body.find("\"object\":\"list\""), std::string::npos);
}

// The reply to HEAD is the head GET would get, without the body: a body there would be read by the client
// as the start of the next reply.
TEST_F(Front, HeadRepliesCarryNoBody) {
    TestServer server(test_config(upstream.url() + "/v1", llm.url()));
    ClientConnection conn(server.port());
    // Both requests go out together, and the second asks for the connection to be closed, which
    // lets the read below run to its end.
    ASSERT_TRUE(conn.send("HEAD /health HTTP/1.1\r\nhost: localhost\r\n\r\nGET /health HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n"));
    bool closed = false;
    // The flag tells a connection closed by the server from a read that ran out of time.
    const std::string all = conn.read_to_end(std::chrono::seconds(10), &closed);
    ASSERT_TRUE(closed);
    const auto head_end = all.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << all;
    EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all;
    // 59 is the length of the health JSON that a GET returns, so the head announces a body that is
    // not sent.
    EXPECT_NE(all.substr(0, head_end).find("content-length: 59"), std::string::npos) << all;
    // The second reply must begin right after the four bytes of the blank line. Stray body bytes
    // there would stand where its status line belongs.
    const auto next = parse_reply(std::string_view(all).substr(head_end + 4), true);
    ASSERT_TRUE(next) << all;
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, R"({"service":"vestibar","status":"healthy","version":"0.1.0"})");
}

}  // namespace
}  // namespace vestibar::test
