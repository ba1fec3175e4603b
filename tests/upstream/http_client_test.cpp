// The outgoing HTTP client against a scripted server: what reaches the caller of post and
// post_streaming when the server frames its reply in unusual but valid ways or drops connections, and
// what the server receives for requests of other methods, targets and content types.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/fake_http.hpp"
#include "upstream/http_client.hpp"

namespace vestibar::test {
namespace {

namespace asio = boost::asio;

template <typename T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    auto done = asio::co_spawn(io, store(std::move(task), out), asio::use_future);
    // Not io.run(): idle pooled connections keep a timer armed, which the next request should find.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(50));
    }
    done.get();
    return std::move(*out);
}

asio::awaitable<Result<upstream::Response, upstream::Failure>> post(std::shared_ptr<upstream::Client> client, std::string url) {
    upstream::Request request{std::move(url), "{}", {}};
    co_return co_await client->post(std::move(request));
}

struct Streamed {
    upstream::Head head;
    std::string body;
};

asio::awaitable<Result<Streamed, upstream::Failure>> post_streaming(std::shared_ptr<upstream::Client> client,
                                                                std::string url) {
    upstream::Request request{std::move(url), "{}", {}};
    auto stream = co_await client->post_streaming(std::move(request));
    if (!stream) co_return fail(std::move(stream).error());
    Streamed out{(*stream)->head(), {}};
    for (;;) {
        auto piece = co_await (*stream)->next();
        if (!piece) co_return fail(std::move(piece).error());
        if (piece->empty()) co_return out;
        out.body += *piece;
    }
}

// Sent with post_streaming, and the body read with read_rest.
asio::awaitable<Result<Streamed, upstream::Failure>> send(std::shared_ptr<upstream::Client> client,
                                                       upstream::Request request,
                                                       std::uint64_t max_bytes = 1024 * 1024) {
    auto stream = co_await client->post_streaming(std::move(request));
    if (!stream) co_return fail(std::move(stream).error());
    Streamed out{(*stream)->head(), {}};
    auto rest = co_await (*stream)->read_rest(max_bytes);
    if (!rest) co_return fail(std::move(rest).error());
    out.body = std::move(*rest);
    co_return out;
}

std::shared_ptr<upstream::Client> client_with_short_limits() {
    upstream::ClientSettings settings;
    settings.total_timeout = std::chrono::seconds(2);
    return *upstream::Client::create(settings);
}

TEST(HttpClient, InterimRepliesBeforeTheFinalOneAreSkipped) {
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nlink: </s.css>\r\n\r\n";
    FakeHttpServer server(always(interim + http_reply(201, R"({"ok":1})", "application/json", "x-request-id: r7\r\n")));
    auto client = client_with_short_limits();
    asio::io_context io;

    auto whole = run(io, post(client, server.url() + "/c"));
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ(whole->head.status, 201u);
    EXPECT_EQ(whole->head.request_id, "r7");
    EXPECT_EQ(whole->body, R"({"ok":1})");

    auto streamed = run(io, post_streaming(client, server.url() + "/c"));
    ASSERT_TRUE(streamed) << streamed.error().text;
    EXPECT_EQ(streamed->head.status, 201u);
    EXPECT_EQ(streamed->head.content_type, "application/json");
    EXPECT_EQ(streamed->body, R"({"ok":1})");

    // The connection stays in step: both requests went over the first one.
    EXPECT_EQ(server.connections_accepted(), 1);
    EXPECT_EQ(server.requests().size(), 2u);
}

// A body that came with the head: the piece taken at once and the pieces read later make the body, and a
// fault in what came with the head is the next read's to report, not lost.
asio::awaitable<Result<std::pair<std::string, std::string>, upstream::Failure>> ready_then_read(
    std::shared_ptr<upstream::Client> client, std::string url) {
    upstream::Request request{std::move(url), "{}", {}};
    auto stream = co_await client->post_streaming(std::move(request));
    if (!stream) co_return fail(std::move(stream).error());
    std::pair<std::string, std::string> parts;
    if (auto piece = (*stream)->next_ready()) parts.first = *piece;
    for (;;) {
        auto piece = co_await (*stream)->next();
        if (!piece) co_return fail(std::move(piece).error());
        if (piece->empty()) co_return parts;
        parts.second += *piece;
    }
}

TEST(HttpClient, APieceThatCameWithTheHeadIsTakenAtOnceAndAFaultThereIsReported) {
    const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> ready, rest;  // nothing: the read fails
    };
    const std::vector<Case> cases = {
        {"whole body with the head", "6\r\ndata: \r\n3\r\nab\n\r\n0\r\n\r\n", "data: ", "ab\n"},
        {"only a chunk size line", "6\r\n", std::nullopt, std::nullopt},
        {"a broken chunk size", "zz\r\ndata: \r\n0\r\n\r\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server(always(head + c.body));
        auto client = client_with_short_limits();
        asio::io_context io;
        auto got = run(io, ready_then_read(client, server.url() + "/s"));
        if (!c.rest) {
            EXPECT_FALSE(got) << "a broken or unfinished body read as whole";
            continue;
        }
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->first, *c.ready);
        EXPECT_EQ(got->second, *c.rest);
    }
}

// A streamed body read piece by piece as its bytes come, in parts that split its framing: it ends where
// its framing says, and one the connection's end cuts short fails.
TEST(HttpClient, StreamedBodiesEndWhereTheirFramingSays) {
    const std::string chunked = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string head;
        std::vector<std::string> parts;
        bool close;
        std::optional<std::string> body;  // nothing: the read fails
    };
    const std::vector<Case> cases = {
        {"chunks split inside their size lines and before their ends", chunked,
         {"6\r", "\ndata: ", "\r\n3\r\nab\n\r\n0\r", "\n\r\n"}, false, "data: ab\n"},
        {"a body that runs until the connection ends", "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n\r\n",
         {"data: a\n\n", "data: b\n\n"}, true, "data: a\n\ndata: b\n\n"},
        {"chunks cut short by the connection's end", chunked, {"6\r\ndata: \r\n", "3\r\na"}, true, std::nullopt},
        {"a length cut short by the connection's end", "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n",
         {"data"}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server([&c](FakeConnection& conn, const ReceivedRequest&) {
            conn.write(c.head);
            for (const auto& part : c.parts) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a read of its own
                conn.write(part);
            }
            if (c.close) conn.close_after();
        });
        auto client = client_with_short_limits();
        asio::io_context io;
        auto got = run(io, post_streaming(client, server.url() + "/s"));
        if (!c.body) {
            EXPECT_FALSE(got) << "a cut body read as whole";
            continue;
        }
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->body, *c.body);
    }
}

// What clients read from an upstream reply (its request id, when to retry, its rate limits), as it came;
// nothing else, hop-by-hop fields least of all.
TEST(HttpClient, CollectsTheReplyFieldsClientsRead) {
    FakeHttpServer server(always(http_reply(
        429, "{}", "application/json",
        "X-Request-Id: r1\r\nserver: up\r\nRetry-After: 2\r\nretry-after-ms: 1500\r\nkeep-alive: timeout=5\r\n"
        "x-ratelimit-limit-requests: 60\r\nset-cookie: a=1\r\nOpenAI-Processing-Ms: 7\r\nopenai-version: 2020-10-01\r\n"
        "x-ratelimit: no\r\nx-request-id: r2\r\n")));
    auto client = client_with_short_limits();
    asio::io_context io;
    // In the order received, but that Beast keeps the fields of one name together.
    const std::vector<std::pair<std::string, std::string>> relayed = {
        {"X-Request-Id", "r1"},       {"x-request-id", "r2"},
        {"Retry-After", "2"},         {"retry-after-ms", "1500"},
        {"x-ratelimit-limit-requests", "60"}, {"OpenAI-Processing-Ms", "7"},
        {"openai-version", "2020-10-01"},
    };
    auto whole = run(io, post(client, server.url() + "/c"));
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ(whole->head.request_id, "r1");
    EXPECT_EQ(whole->head.relayed, relayed);
    auto streamed = run(io, post_streaming(client, server.url() + "/c"));
    ASSERT_TRUE(streamed) << streamed.error().text;
    EXPECT_EQ(streamed->head.relayed, relayed);
}

// The head is taken as its fields arrive, on a reader each connection keeps: a field split across reads
// is read whole, a head longer than one read is read whole, fields of one name stay together as they
// always have, and neither an interim reply nor the reply before on the connection lends its fields to
// the final one.
TEST(HttpClient, TheHeadHoldsTheFinalReplysFieldsHoweverTheyArrive) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        std::vector<std::string> parts;  // written one read apart
        std::optional<std::string> content_type, request_id;
        Fields relayed;
    };
    std::string many = "HTTP/1.1 200 OK\r\n";
    Fields many_relayed;
    for (int i = 0; i < 300; ++i) {
        const std::string value(40, static_cast<char>('a' + i % 26));
        many += "x-ratelimit-n" + std::to_string(i) + ": " + value + "\r\nx-other-" + std::to_string(i) + ": o\r\n";
        many_relayed.emplace_back("x-ratelimit-n" + std::to_string(i), value);
        if (i == 200) many += "x-ratelimit-n100: again\r\n";
    }
    many += "X-Ratelimit-N0: again\r\ncontent-length: 2\r\n\r\n{}";
    many_relayed.insert(many_relayed.begin() + 101, {"x-ratelimit-n100", "again"});
    many_relayed.insert(many_relayed.begin() + 1, {"X-Ratelimit-N0", "again"});
    const std::vector<Case> cases = {
        {"fields split inside their names and values",
         {"HTTP/1.1 429 Too Many Requests\r\nx-req", "uest-id: r", "1\r\nretry-af", "ter: 3\r\nopenai-ver",
          "sion: v\r\ncontent-type: appl", "ication/json\r\ncontent-length: 2\r\n\r\n{}"},
         "application/json", "r1", {{"x-request-id", "r1"}, {"retry-after", "3"}, {"openai-version", "v"}}},
        {"an interim reply's fields",
         {"HTTP/1.1 103 Early Hints\r\nx-request-id: early\r\nopenai-hint: h\r\ncontent-type: text/html\r\n\r\n",
          "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}"},
         std::nullopt, std::nullopt, {}},
        {"a head of many fields, longer than a read", {many.substr(0, 9000), many.substr(9000)}, std::nullopt,
         std::nullopt, many_relayed},
    };
    std::atomic<std::size_t> served{0};
    FakeHttpServer server([&](FakeConnection& conn, const ReceivedRequest&) {
        // Each case answers post, then post_streaming.
        for (const auto& part : cases[served++ / 2].parts) {
            conn.write(part);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto client = client_with_short_limits();
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto whole = run(io, post(client, server.url() + "/c"));
        auto streamed = run(io, post_streaming(client, server.url() + "/c"));
        ASSERT_TRUE(whole) << whole.error().text;
        ASSERT_TRUE(streamed) << streamed.error().text;
        for (const auto* head : {&whole->head, &streamed->head}) {
            EXPECT_EQ(head->content_type, c.content_type);
            EXPECT_EQ(head->request_id, c.request_id);
            EXPECT_EQ(head->relayed, c.relayed);
        }
        EXPECT_EQ(whole->body, "{}");
        EXPECT_EQ(streamed->body, "{}");
    }
    EXPECT_EQ(server.connections_accepted(), 1);
}

TEST(HttpClient, EndlessInterimRepliesEndAtTheTimeLimit) {
    FakeHttpServer server([](FakeConnection& c, const ReceivedRequest&) {
        for (int i = 0; i < 100000 && c.write("HTTP/1.1 100 Continue\r\n\r\n"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        c.close_after();
    });
    asio::io_context io;
    auto whole = run(io, post(client_with_short_limits(), server.url() + "/c"));
    ASSERT_FALSE(whole);
    EXPECT_TRUE(whole.error().timed_out) << whole.error().text;
}

// Answers the first request on each connection, then closes it without saying so beforehand; the
// test waits for the close before its next request.
struct AnswersOncePerConnection {
    std::atomic<int> closed{0};
    FakeHttpServer server{[this](FakeConnection& c, const ReceivedRequest&) {
        c.write(http_reply(200, "{}"));
        ::shutdown(c.fd(), SHUT_RDWR);
        c.close_after();
        ++closed;
    }};
    void wait_closed(int n) const {
        for (int i = 0; i < 500 && closed < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

TEST(HttpClient, IdleConnectionsClosedByTheServerAreNotUsed) {
    AnswersOncePerConnection upstream;
    auto client = client_with_short_limits();
    asio::io_context io;
    for (int i = 0; i < 4; ++i) {
        upstream.wait_closed(i);
        auto reply = run(io, post(client, upstream.server.url() + "/c"));
        ASSERT_TRUE(reply) << "request " << i << ": " << reply.error().text;
        EXPECT_EQ(reply->head.status, 200u);
    }
    upstream.wait_closed(4);
    auto streamed = run(io, post_streaming(client, upstream.server.url() + "/c"));
    ASSERT_TRUE(streamed) << streamed.error().text;
    EXPECT_EQ(streamed->body, "{}");
    EXPECT_EQ(upstream.server.requests().size(), 5u);
}

// Past its idle limit a pooled connection is not used, even before the once-a-second sweep closes it.
TEST(HttpClient, IdleConnectionsPastTheirLimitAreNotUsed) {
    FakeHttpServer server(always(http_reply(200, "{}")));
    upstream::ClientSettings settings;
    settings.total_timeout = std::chrono::seconds(2);
    settings.idle_timeout = std::chrono::milliseconds(100);
    auto client = *upstream::Client::create(settings);
    asio::io_context io;
    ASSERT_TRUE(run(io, post(client, server.url() + "/c")));
    ASSERT_TRUE(run(io, post(client, server.url() + "/c")));
    EXPECT_EQ(server.connections_accepted(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(run(io, post(client, server.url() + "/c")));
    EXPECT_EQ(server.connections_accepted(), 2);
}

// A request the server has received may have been acted on (and billed): when the server then drops the
// connection, the request is not sent a second time, even over a connection taken from the pool.
TEST(HttpClient, ARequestTheServerReceivedIsNeverSentAgain) {
    std::atomic<int> served{0};
    FakeHttpServer server([&](FakeConnection& c, const ReceivedRequest&) {
        if (served++ % 2 == 0) c.write(http_reply(200, "{}"));
        else c.reset();
    });
    auto client = client_with_short_limits();
    asio::io_context io;
    ASSERT_TRUE(run(io, post(client, server.url() + "/c")));
    auto dropped = run(io, post(client, server.url() + "/c"));
    EXPECT_FALSE(dropped);
    EXPECT_EQ(server.requests().size(), 2u);

    ASSERT_TRUE(run(io, post(client, server.url() + "/c")));
    auto dropped_stream = run(io, post_streaming(client, server.url() + "/c"));
    EXPECT_FALSE(dropped_stream);
    EXPECT_EQ(server.requests().size(), 4u);
}

// A server that reads a request on a pooled connection and says nothing: the wait ends at the time limit,
// the connection is not used again, and a late answer on a new one is read.
TEST(HttpClient, APooledConnectionWaitsForItsReplyUntilTheTimeLimit) {
    std::atomic<int> served{0};
    FakeHttpServer server([&](FakeConnection& c, const ReceivedRequest&) {
        const int n = served++;
        if (n == 1) return;  // heard, never answered
        if (n == 2) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        c.write(http_reply(200, "{}"));
    });
    auto client = client_with_short_limits();
    asio::io_context io;
    ASSERT_TRUE(run(io, post(client, server.url() + "/c")));
    const auto sent = std::chrono::steady_clock::now();
    auto quiet = run(io, post(client, server.url() + "/c"));
    ASSERT_FALSE(quiet);
    EXPECT_TRUE(quiet.error().timed_out) << quiet.error().text;
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1900));
    EXPECT_EQ(server.connections_accepted(), 1);
    ASSERT_TRUE(run(io, post(client, server.url() + "/c")));  // a new connection, answered late
    auto reused = run(io, post_streaming(client, server.url() + "/c"));
    ASSERT_TRUE(reused) << reused.error().text;
    EXPECT_EQ(reused->body, "{}");
    EXPECT_EQ(server.connections_accepted(), 2);
}

// A whole reply cannot grow without limit: past it the read fails as a fault of the body, whether the
// length was announced or not. A body of exactly the limit is read.
TEST(HttpClient, WholeRepliesPastTheBodyLimitFail) {
    constexpr std::size_t kLimit = 1024 * 1024;
    struct Case {
        const char* name;
        bool chunked;
        std::size_t size;
        bool read;
    };
    const Case cases[] = {
        {"announced, at the limit", false, kLimit, true},
        {"announced, one byte past", false, kLimit + 1, false},
        {"chunked, at the limit", true, kLimit, true},
        {"chunked, one byte past", true, kLimit + 1, false},
    };
    upstream::ClientSettings settings;
    settings.total_timeout = std::chrono::seconds(10);
    settings.max_body_bytes = kLimit;
    auto client = *upstream::Client::create(settings);
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server([&](FakeConnection& conn, const ReceivedRequest&) {
            const std::string body(c.size, 'y');
            conn.write(c.chunked ? chunked_head(200, "application/json") + chunk(body) + "0\r\n\r\n"
                                 : http_reply(200, body));
        });
        auto whole = run(io, post(client, server.url() + "/c"));
        // The rest of a streamed body read at once keeps the same limit.
        auto rest = run(io, send(client, upstream::Request{server.url() + "/c", "{}", {}}, kLimit));
        if (c.read) {
            ASSERT_TRUE(whole) << whole.error().text;
            EXPECT_EQ(whole->body.size(), c.size);
            continue;
        }
        ASSERT_FALSE(whole);
        EXPECT_EQ(whole.error().stage, upstream::Failure::Stage::Body);
        EXPECT_NE(whole.error().text.find("body limit exceeded"), std::string::npos) << whole.error().text;
        ASSERT_FALSE(rest);
        EXPECT_EQ(rest.error().stage, upstream::Failure::Stage::Body);
        EXPECT_NE(rest.error().text.find("body limit exceeded"), std::string::npos) << rest.error().text;
    }
}

// The method, the target after the URL's path (queries joined), the content type as given and a body
// only where there is one: a GET without a body announces none. The reply to HEAD has no body whatever
// its head says, and the connection goes on carrying requests.
TEST(HttpClient, RequestsGoWithTheirMethodTargetAndContentType) {
    FakeHttpServer server([](FakeConnection& c, const ReceivedRequest& r) {
        const std::string body = "{\"method\":\"" + r.method + "\"}";
        if (r.method == "HEAD") c.write(http_reply(200, body).substr(0, http_reply(200, body).find("\r\n\r\n") + 4));
        else c.write(http_reply(200, body));
    });
    struct Case {
        const char* method;
        std::string base;  // after the server's address
        std::string target;
        std::string content_type;
        std::string body;
        std::string sent_target;
        std::optional<std::string> length;  // the content-length sent
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"GET", "/v1", "/responses/r1/items?limit=2", "", "", "/v1/responses/r1/items?limit=2", std::nullopt,
         R"({"method":"GET"})"},
        {"GET", "/base?api-version=1", "/x?limit=2", "", "", "/base/x?api-version=1&limit=2", std::nullopt,
         R"({"method":"GET"})"},
        {"GET", "", "/x", "", "", "/x", std::nullopt, R"({"method":"GET"})"},
        {"HEAD", "/v1", "/files/f1", "", "", "/v1/files/f1", std::nullopt, ""},
        {"DELETE", "/v1", "/responses/r1", "", "", "/v1/responses/r1", std::nullopt, R"({"method":"DELETE"})"},
        {"POST", "/v1", "/responses/r1/cancel", "", "", "/v1/responses/r1/cancel", "0", R"({"method":"POST"})"},
        {"POST", "/v1", "/files", "multipart/form-data; boundary=b", "--b--\r\n", "/v1/files", "7",
         R"({"method":"POST"})"},
    };
    auto client = client_with_short_limits();
    asio::io_context io;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::string(c.method) + " " + c.sent_target);
        upstream::Request request{server.url() + c.base, c.body, {}, c.method, c.target, c.content_type};
        auto reply = run(io, send(client, std::move(request)));
        ASSERT_TRUE(reply) << reply.error().text;
        EXPECT_EQ(reply->body, c.reply);
        ASSERT_EQ(server.requests().size(), i + 1);
        const auto got = server.requests().back();
        EXPECT_EQ(got.method, c.method);
        EXPECT_EQ(got.target, c.sent_target);
        EXPECT_EQ(got.body, c.body);
        const auto length = got.headers.find("content-length");
        EXPECT_EQ(length == got.headers.end() ? std::nullopt : std::optional(length->second), c.length);
        const auto type = got.headers.find("content-type");
        EXPECT_EQ(type == got.headers.end() ? "" : type->second, c.content_type);
    }
    EXPECT_EQ(server.connections_accepted(), 1);

    // An error names the URL the request went to, without its query.
    upstream::Request refused{"http://127.0.0.1:1/v1", "", {}, "GET", "/responses/r1?secret=1", ""};
    auto failed = run(io, send(client, std::move(refused)));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with("error sending request for url (http://127.0.0.1:1/v1/responses/r1): "))
        << failed.error().text;
}

// However many requests ran at once, an event loop keeps at most 64 idle connections: the rest are
// closed as they come back, and the ones kept serve the next requests.
TEST(HttpClient, ALoopKeepsAtMostSixtyFourIdleConnections) {
    constexpr int kAtOnce = 100;
    constexpr int kKept = 64;
    std::atomic<int> arrived{0};
    std::atomic<int> awaited{kAtOnce};
    FakeHttpServer server([&](FakeConnection& c, const ReceivedRequest&) {
        // Every request holds its connection until all have arrived, so that none is reused meanwhile.
        ++arrived;
        for (int i = 0; i < 1000 && arrived < awaited; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        c.write(http_reply(200, "{}"));
    });
    auto client = client_with_short_limits();
    const std::string url = server.url() + "/c";
    asio::io_context io;
    auto run_at_once = [&](int n) {
        arrived = 0;
        awaited = n;
        int done = 0;
        int failed = 0;
        for (int i = 0; i < n; ++i) {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    auto reply = co_await post(client, url);
                    failed += reply ? 0 : 1;
                    ++done;
                },
                asio::detached);
        }
        while (done < n) {
            io.restart();
            io.run_one_for(std::chrono::milliseconds(50));
        }
        return failed;
    };
    ASSERT_EQ(run_at_once(kAtOnce), 0);
    EXPECT_EQ(server.connections_accepted(), kAtOnce);
    for (int i = 0; i < 400 && server.connections_closed() < kAtOnce - kKept; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(server.connections_closed(), kAtOnce - kKept);

    ASSERT_EQ(run_at_once(kKept), 0);
    EXPECT_EQ(server.connections_accepted(), kAtOnce) << "the kept connections were not reused";
}

}  // namespace
}  // namespace vestibar::test
