// The server against an upstream, a local model and clients that misbehave: every fault ends in its
// error reply or a cut stream within the time limits, the server goes on serving, and the counters
// stay exactly as the request paths define them.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include <boost/json/parse.hpp>

#include "log/logging.hpp"
#include "support/chat_samples.hpp"
#include "support/client_connection.hpp"
#include "support/fake_http.hpp"
#include "support/http_call.hpp"
#include "support/log_capture.hpp"
#include "support/proc_info.hpp"
#include "support/test_server.hpp"

namespace vestibar::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHealthBody = R"({"service":"vestibar","status":"healthy","version":"0.1.0"})";
// These are only the starts of the messages: the rest depends on the fault, so the tests compare
// prefixes. The two prefixes tell a call that never produced a reply head from one that broke off
// in the body.
constexpr std::string_view kCallFailed = "Upstream error: Failed to call upstream: ";
constexpr std::string_view kReadFailed = "Upstream error: Failed to read upstream response: ";
// A port nothing listens on.
constexpr std::string_view kRefusingUrl = "http://127.0.0.1:1";
// Long enough for any fault here to end (the time limits are one second) even under ThreadSanitizer, which
// reads a 10 MiB reply slowly; short enough not to hang a run.
constexpr auto kPatience = 30s;

// One second for both limits lets the stalling cases end quickly. Tests that move tens of MiB
// raise the upstream limit to 60 seconds, so that slow copying is not taken for a stall.
Config fault_config(const std::string& upstream_base, const std::string& llm_base) {
    auto c = test_config(upstream_base, llm_base);
    c.server.upstream_timeout_secs = 1;
    c.llm.timeout_secs = 1;
    return c;
}

// A failed ASSERT returns from this helper alone; the calling test carries on with the failure
// recorded. The check opens a new exchange, so it shows that the server still accepts and answers
// requests after the fault before it.
void expect_healthy(std::uint16_t port) {
    auto r = http_exchange(port, get("/health"));
    ASSERT_TRUE(r) << "no answer on /health";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kHealthBody);
}

// An Error reply of the given status and code whose message starts with `message_start`.
void expect_error(const std::optional<HttpReply>& r, int status, std::string_view code,
                  std::string_view message_start) {
    ASSERT_TRUE(r) << "no reply";
    EXPECT_EQ(r->status, status) << r->body;
    EXPECT_EQ(r->headers.at("content-type"), "application/json");
    // Parsing with an error code turns a body that is not JSON into a test failure that shows the
    // body, where the throwing overload would end the test with an exception.
    boost::system::error_code ec;
    auto body = boost::json::parse(r->body, ec);
    ASSERT_FALSE(ec) << r->body;
    EXPECT_EQ(body.at("error").at("code").as_string(), code) << r->body;
    EXPECT_TRUE(std::string(body.at("error").at("message").as_string()).starts_with(message_start)) << r->body;
}

// With this classification a request that is not a stream and has no bypass field takes the remote
// route, which is what most tests here need from the local model.
std::string upstream_bound_json() { return R"({"intent":"ARCHITECTURE","confidence":0.9,"reasoning":"r"})"; }

// 64-bit FNV-1a over a byte stream, with its length: enough to compare bodies of tens of MiB without
// keeping them.
struct ByteTally {
    std::uint64_t hash = 1469598103934665603ull;
    std::size_t size = 0;
    void add(std::string_view bytes) {
        // The bytes go through unsigned char because a signed one would be sign-extended before
        // the exclusive or and alter the high bits. The product wraps modulo 2^64, which is
        // defined for unsigned types. Since the hash moves on one byte at a time, the result does
        // not depend on how the stream was split into pieces.
        for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
        size += bytes.size();
    }
    bool operator==(const ByteTally&) const = default;
};

// Undoes chunked framing as the bytes arrive, handing the body to a tally.
class Dechunker {
public:
    // Only a reference is kept, so the tally must outlive the dechunker; its figures are up to
    // date after each call of feed.
    explicit Dechunker(ByteTally& out) : out_(out) {}
    bool ended() const { return state_ == State::done; }

    // Works through the input as a state machine whose state survives between calls, so a size
    // line or a chunk may be split across reads at any point. For "5\r\nhello\r\n0\r\n\r\n" it
    // goes from size to data with 5 bytes left, then data_end, back to size, and on the zero to
    // trailer and done. Bytes after the end are ignored.
    void feed(std::string_view in) {
        while (!in.empty() && state_ != State::done) {
            if (state_ == State::data) {
                // Takes whichever is smaller, the rest of the chunk or the rest of the input. The
                // remainder of a chunk waits in `left_` for the next call, and bytes beyond the
                // chunk stay in `in` for the framing states.
                const auto n = std::min(left_, in.size());
                out_.add(in.substr(0, n));
                in.remove_prefix(n);
                left_ -= n;
                if (left_ == 0) state_ = State::data_end;
                continue;
            }
            line_ += in.front();
            in.remove_prefix(1);
            // Outside chunk data the input is gathered one byte at a time until a line is whole.
            // An unfinished line stays in `line_` until more bytes come.
            if (!line_.ends_with("\r\n")) continue;
            if (state_ == State::size) {
                // The size is hexadecimal: "10000" means 65536 bytes. std::stoul stops at the
                // first character that is no hex digit, so the CRLF or an extension after a
                // semicolon does no harm, but a line without leading digits makes it throw.
                left_ = std::stoul(line_, nullptr, 16);
                state_ = left_ == 0 ? State::trailer : State::data;
            } else if (state_ == State::trailer) {
                // Trailer fields are passed over line by line; only the empty line ends the body.
                // Without this state the end would be reported at the zero size, before the
                // closing CRLF had been read.
                if (line_ == "\r\n") state_ = State::done;
            } else {
                // This is the data_end state: the line just read is the CRLF that closes a chunk's
                // data, so the next line is a size again.
                state_ = State::size;
            }
            line_.clear();
        }
    }

private:
    enum class State { size, data, data_end, trailer, done };
    ByteTally& out_;
    State state_ = State::size;
    std::size_t left_ = 0;
    std::string line_;
};

// A reply read from the socket and tallied rather than kept, with the highest resident size of this
// process seen while it arrived.
struct TalliedReply {
    // The head is kept with its blank line, and stays empty if the request could not be sent or no
    // whole head arrived in time. In that case `complete` is false too.
    std::string head;
    ByteTally body;
    bool complete = false;  // content-length reached, or the last chunk seen
    bool closed = false;    // the server ended the connection before that
    std::uint64_t peak_rss_kib = 0;
};

// Sends one request and tallies the body as it arrives, so that the test's own memory does not
// hide what the relay uses: the fake servers, the relay and this client are measured as one
// process.
TalliedReply exchange_tallied(std::uint16_t port, const std::string& request) {
    TalliedReply out;
    ClientConnection conn(port);
    if (!conn.send(request) || !conn.read_until("\r\n\r\n", kPatience)) return out;
    // What has been read so far may run past the head, so it is split here: the part up to the
    // blank line becomes the head and the rest is the start of the body.
    std::string first = conn.read_to_end(0ms);
    const auto head_end = first.find("\r\n\r\n") + 4;
    out.head = first.substr(0, head_end);
    const bool chunked = out.head.find("transfer-encoding: chunked") != std::string::npos;
    std::size_t length = 0;
    if (!chunked) {
        // The search text is 16 characters long, which is the offset to the digits. If the head
        // has neither chunked framing nor a length, the length stays 0 and the reply counts as
        // complete at once.
        const auto at = out.head.find("content-length: ");
        if (at != std::string::npos) length = std::stoul(out.head.substr(at + 16));
    }
    Dechunker dechunk(out.body);
    auto take = [&](std::string_view bytes) {
        if (chunked) dechunk.feed(bytes);
        else out.body.add(bytes);
        out.complete = chunked ? dechunk.ended() : out.body.size >= length;
    };
    // The body bytes that came along with the head must be tallied before the loop, or they would
    // be missing from the result. A short reply can be complete here, and then the loop does not
    // run.
    take(std::string_view(first).substr(head_end));
    const auto until = std::chrono::steady_clock::now() + kPatience;
    int reads = 0;
    while (!out.complete && std::chrono::steady_clock::now() < until) {
        // Bytes are tallied before the close is looked at, so a last piece that arrives together
        // with the end of the connection still counts.
        take(conn.read_once(kPatience, out.closed));
        // The resident size is sampled on each sixteenth read to keep its cost down, and once more
        // after the loop, so that a reply of a few reads has a figure as well.
        if (++reads % 16 == 0) out.peak_rss_kib = std::max(out.peak_rss_kib, resident_kib());
        if (out.closed) break;
    }
    out.peak_rss_kib = std::max(out.peak_rss_kib, resident_kib());
    return out;
}

// ---------------------------------------------------------------------------------------------------
// The upstream misbehaves before or while answering; each fault is met on the bypass, the pipeline's
// remote route and the streaming path at once.

enum class Outcome { relayed, call_failed, read_failed };

// One row of the fault table. `act` plays the upstream's part and is told whether the request asks
// for a stream; `plain` and `stream_cut` say what the clients must see.
struct UpstreamFault {
    const char* name;
    // Empty: nothing listens at the upstream address.
    std::function<void(FakeConnection&, bool stream)> act;
    Outcome plain;  // bypass and remote route
    bool stream_cut;  // the stream's head is relayed, then the body ends part-way
};

// The head and the first event of a stream, or the head and half the body of a plain reply.
void half_reply(FakeConnection& c, bool stream) {
    if (stream) {
        c.write(chunked_head(200));
        c.write(chunk(usage_event(2, 1)));
        return;
    }
    // The reply stops 20 bytes before its end, so the head and part of the body have arrived while
    // the reader still waits for the rest.
    const auto full = http_reply(200, completion_body(5, 5));
    c.write(full.substr(0, full.size() - 20));
}

std::vector<UpstreamFault> upstream_faults() {
    return {
        {"refuses", nullptr, Outcome::call_failed, false},
        {"closes before the head",
         [](FakeConnection& c, bool) { c.close_after(); }, Outcome::call_failed, false},
        {"resets before the head",
         [](FakeConnection& c, bool) { c.reset(); }, Outcome::call_failed, false},
        {"malformed status line",
         [](FakeConnection& c, bool) {
             c.write("HTTP/1.1 2x0 Fine\r\ncontent-length: 2\r\n\r\n{}");
             c.close_after();
         },
         Outcome::call_failed, false},
        {"not HTTP at all",
         [](FakeConnection& c, bool) {
             c.write("SSH-2.0-OpenSSH_9.2\r\n\r\n");
             c.close_after();
         },
         Outcome::call_failed, false},
        {"endless header line",
         [](FakeConnection& c, bool) {
             // The header line has no end: up to 4096 pieces of 16 KiB, 64 MiB in all. The loop
             // stops as soon as a write fails, which happens when the server gives up and drops
             // the connection.
             c.write("HTTP/1.1 200 OK\r\nx-filler: ");
             const std::string filler(16384, 'x');
             for (int i = 0; i < 4096 && c.write(filler); ++i) {
             }
             c.close_after();
         },
         Outcome::call_failed, false},
        {"stalls before the head",
         [](FakeConnection& c, bool) { c.wait_for_peer_close(kPatience); }, Outcome::call_failed, false},
        {"resets mid-reply",
         [](FakeConnection& c, bool stream) {
             half_reply(c, stream);
             c.reset();
         },
         Outcome::read_failed, true},
        {"stalls mid-body",
         [](FakeConnection& c, bool stream) {
             // The connection stays open and silent after the partial reply, so only the server's
             // own time limit can end the wait. The patience given here merely keeps the fake
             // upstream from hanging if the server never lets go.
             half_reply(c, stream);
             c.wait_for_peer_close(kPatience);
         },
         Outcome::read_failed, true},
        {"bad chunk framing",
         [](FakeConnection& c, bool stream) {
             // Both heads announce chunked framing, and then "zz" arrives where a hexadecimal size
             // belongs. The stream has one good event before that, so the client gets something
             // before the cut.
             if (stream) {
                 c.write(chunked_head(200));
                 c.write(chunk(usage_event(2, 1)));
             } else {
                 c.write(chunked_head(200, "application/json"));
             }
             c.write("zz\r\nnot a chunk\r\n");
             c.close_after();
         },
         Outcome::read_failed, true},
        {"answers 500 with a page that is not JSON",
         [](FakeConnection& c, bool) { c.write(http_reply(500, "<html>down</html>", "text/html")); },
         Outcome::relayed, false},
    };
}

TEST(UpstreamFaults, EachEndsInItsReplyAndTheServerKeepsServing) {
    // The local model works properly throughout this test and outlives each round, so any error
    // seen comes from the upstream alone.
    FakeHttpServer llm(always(classification_reply(upstream_bound_json())));
    for (const auto& fault : upstream_faults()) {
        SCOPED_TRACE(fault.name);
        std::unique_ptr<FakeHttpServer> upstream;
        // A row without an action gets no fake upstream; the server is then pointed at the
        // refusing address.
        if (fault.act)
            upstream = std::make_unique<FakeHttpServer>([&](FakeConnection& c, const ReceivedRequest& r) {
                fault.act(c, r.body.find("\"stream\":true") != std::string::npos);
            });
        TestServer server(fault_config(upstream ? upstream->url() + "/v1" : std::string(kRefusingUrl), llm.url()));
        logging::Capture capture;

        const auto started = std::chrono::steady_clock::now();
        // The three requests run at once, each on its own thread, so a stalling upstream costs one
        // time limit and not three in a row. Together they cover the bypass, the remote route and
        // the stream on one server.
        auto bypass = std::async(std::launch::async, [&] {
            return http_exchange(server.port(), post_json("/v1/chat/completions", chat_body("m-bypass", "hi"),
                                                          "x-vestibar-bypass: true\r\n"),
                                 kPatience);
        });
        auto remote = std::async(std::launch::async, [&] {
            return http_exchange(server.port(),
                                 post_json("/v1/chat/completions", chat_body("m-remote", "design it")), kPatience);
        });
        auto stream = std::async(std::launch::async, [&] {
            // The stream is read as raw bytes up to the end of the connection. A cut stream is not
            // a whole reply, and the test has to see exactly where it stops and that the server
            // closed it.
            ClientConnection conn(server.port());
            conn.send(post_json("/v1/chat/completions", chat_body("m-stream", "hi", true)));
            bool closed = false;
            auto raw = conn.read_to_end(kPatience, &closed);
            return std::pair{raw, closed};
        });
        const auto bypass_reply = bypass.get();
        const auto remote_reply = remote.get();
        const auto [stream_raw, stream_closed] = stream.get();
        // Generous: every fault here ends by the one-second limits or sooner.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);

        if (fault.plain == Outcome::relayed) {
            for (const auto& r : {bypass_reply, remote_reply}) {
                ASSERT_TRUE(r);
                EXPECT_EQ(r->status, 500);
                EXPECT_EQ(r->body, "<html>down</html>");
            }
        } else {
            const auto message = fault.plain == Outcome::call_failed ? kCallFailed : kReadFailed;
            expect_error(bypass_reply, 502, "UPSTREAM_ERROR", message);
            expect_error(remote_reply, 502, "UPSTREAM_ERROR", message);
        }

        EXPECT_TRUE(stream_closed) << "the stream did not end";
        // Once the 200 head has gone to the client the status cannot change any more. The cut is
        // visible only by the missing zero chunk, and the event sent before the fault must still
        // have been passed on.
        if (fault.stream_cut) {
            EXPECT_TRUE(stream_raw.starts_with("HTTP/1.1 200 OK\r\n")) << stream_raw;
            EXPECT_NE(stream_raw.find(usage_event(2, 1)), std::string::npos) << stream_raw;
            EXPECT_FALSE(stream_raw.ends_with("0\r\n\r\n")) << "a cut stream must not look complete";
        } else if (fault.plain == Outcome::relayed) {
            EXPECT_TRUE(stream_raw.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << stream_raw;
        } else {
            // Here nothing had been relayed when the upstream failed, so the stream request still
            // gets an ordinary 502 reply with its own status and body.
            auto reply = parse_reply(stream_raw, true);
            expect_error(reply, 502, "UPSTREAM_ERROR", kCallFailed);
            bool logged = false;
            for (const auto& m : capture.messages("vestibar::server"))
                logged |= m.starts_with("Stream upstream connection failed (model=m-stream): ");
            EXPECT_TRUE(logged);
        }

        expect_healthy(server.port());
        // Three requests were processed whatever the fault. The stream counts as a stream request
        // even if the upstream could not be reached, unlike the bypass and the remote route, which
        // count only answered calls.
        const auto s = stats_of(server.port());
        expect_counters(s, {
            {{"requests_processed"}, 3u},
            {{"remote", "stream_requests"}, 1u},
            {{"per_model", "m-stream", "stream_requests"}, 1u},
        });
        const bool answered = fault.plain == Outcome::relayed;
        // A failed call records nothing; a relayed non-JSON body counts the bypass but not the remote route.
        expect_counters(s, {
            {{"remote", "bypass_requests"}, answered ? 1u : 0u},
            {{"remote", "requests"}, 0u},
            {{"per_model", "m-bypass", "requests"}, answered ? 1u : 0u},
            {{"remote", "input_tokens"}, 0u},
        });
        // Usage that passed before the cut is counted.
        expect_counters(s, {
            {{"remote", "stream_input_tokens"}, fault.stream_cut ? 2u : 0u},
            {{"remote", "stream_output_tokens"}, fault.stream_cut ? 1u : 0u},
            {{"local", "requests"}, 0u},
        });
    }
}

// Framing that is unusual but valid HTTP/1.1 reaches the client as if it were plain.
TEST(UpstreamFraming, InterimRepliesCloseDelimitedBodiesAndTrailersAreRelayedIntact) {
    // All the framings carry the same body and the same events, so the client's view can be
    // compared with these two strings however the upstream wrapped them.
    const std::string body = completion_body(6, 4);
    const std::string events = usage_event(6, 4) + "data: [DONE]\n\n";
    struct Case {
        const char* name;
        std::string plain;   // the whole reply to a non-streaming request
        std::string stream;  // the whole reply to a streaming request
        bool closes;         // the reply ends with the connection
    } cases[] = {
        {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\n" + http_reply(200, body),
         "HTTP/1.1 100 Continue\r\n\r\n" + chunked_head(200) + chunk(events) + "0\r\n\r\n", false},
        {"two interim replies with headers",
         "HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + http_reply(200, body),
         "HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n" + chunked_head(200) + chunk(events) + "0\r\n\r\n", false},
        {"body delimited by the close", "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n" + body,
         "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n\r\n" + events, true},
        {"chunk extensions and trailers",
         chunked_head(200, "application/json") + "5;ext=1\r\n" + body.substr(0, 5) + "\r\n" + chunk(body.substr(5)) +
             "0\r\nx-trailer: t\r\n\r\n",
         chunked_head(200) + "3;a=b\r\n" + events.substr(0, 3) + "\r\n" + chunk(events.substr(3)) +
             "0\r\nx-trailer: t\r\n\r\n",
         false},
    };
    FakeHttpServer llm(always(classification_reply(upstream_bound_json())));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer upstream([&](FakeConnection& conn, const ReceivedRequest& r) {
            // Each case holds the complete bytes of both replies; the request's own body decides
            // which one is written.
            conn.write(r.body.find("\"stream\":true") != std::string::npos ? c.stream : c.plain);
            // Without a length or chunked framing only the end of the connection marks the end of
            // the body, so the close is part of the reply here.
            if (c.closes) conn.close_after();
        });
        TestServer server(fault_config(upstream.url() + "/v1", llm.url()));
        // The second round uses the same server, and so would show whether the first had left
        // something behind, such as unread trailer bytes on a connection kept for the next
        // request.
        for (int round = 0; round < 2; ++round) {
            auto bypass = http_exchange(server.port(), post_json("/v1/chat/completions", chat_body("m", "hi"),
                                                                 "x-vestibar-bypass: true\r\n"));
            ASSERT_TRUE(bypass);
            EXPECT_EQ(bypass->status, 200);
            EXPECT_EQ(bypass->body, body);
            auto remote = http_exchange(server.port(), post_json("/v1/chat/completions", chat_body("m", "design it")));
            ASSERT_TRUE(remote);
            EXPECT_EQ(remote->status, 200);
            EXPECT_EQ(remote->body, body);
            auto stream = http_exchange(server.port(), post_json("/v1/chat/completions", chat_body("m", "hi", true)));
            ASSERT_TRUE(stream);
            EXPECT_EQ(stream->status, 200);
            EXPECT_EQ(stream->headers["content-type"], "text/event-stream");
            EXPECT_EQ(stream->body, events);
        }
        const auto s = stats_of(server.port());
        // Two rounds of two whole replies at 6 input tokens give 24. The streams are counted
        // apart: two of them at 6 and 4 give 12 and 8.
        expect_counters(s, {
            {{"remote", "bypass_requests"}, 2u},
            {{"remote", "requests"}, 2u},
            {{"remote", "input_tokens"}, 24u},
            {{"remote", "stream_requests"}, 2u},
            {{"remote", "stream_input_tokens"}, 12u},
            {{"remote", "stream_output_tokens"}, 8u},
        });
    }
}

TEST(UpstreamFaults, IdleConnectionsTheUpstreamClosedAreNotUsed) {
    // Answers one request per connection without saying it will close; each request waits for the close.
    std::atomic<int> closed{0};
    FakeHttpServer upstream([&](FakeConnection& c, const ReceivedRequest&) {
        c.write(http_reply(200, completion_body(3, 1)));
        ::shutdown(c.fd(), SHUT_RDWR);
        c.close_after();
        ++closed;
    });
    FakeHttpServer llm(always(classification_reply(upstream_bound_json())));
    TestServer server(fault_config(upstream.url() + "/v1", llm.url()));
    for (int i = 0; i < 6; ++i) {
        // Request i waits until the i connections before it are closed, for at most 500 steps of 5
        // ms. Without the wait a request could go out before the close had happened, and the test
        // would not meet a stale idle connection.
        for (int wait = 0; wait < 500 && closed < i; ++wait) std::this_thread::sleep_for(5ms);
        auto r = http_exchange(server.port(), post_json("/v1/chat/completions", chat_body("m", "hi"),
                                                        "x-vestibar-bypass: true\r\n"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << "request " << i << ": " << r->body;
    }
    const auto s = stats_of(server.port());
    expect_counters(s, {
        {{"remote", "bypass_requests"}, 6u},
        {{"remote", "input_tokens"}, 18u},
    });
    // Exactly six requests reached the upstream, so none of the 200 replies was bought with a
    // second sending.
    EXPECT_EQ(upstream.requests().size(), 6u);
}

// ---------------------------------------------------------------------------------------------------
// Large and endless upstream bodies: relayed byte for byte, with memory that does not follow the size
// of a stream.

constexpr std::size_t kBlock = 64 * 1024;
constexpr int kBlocks = 800;  // 50 MiB

// The SSE body of a stream whose middle is `blocks` copies of `block`; the tally of what was sent.
ByteTally send_stream(FakeConnection& c, std::string_view before, const std::string& block, int blocks,
                      std::string_view after) {
    // The tally covers the contents of the chunks and not their framing, so it can be compared
    // with what the client dechunks even if the relay divides the stream differently.
    ByteTally sent;
    c.write(chunked_head(200));
    c.write(chunk(before));
    sent.add(before);
    const std::string framed = chunk(block);
    for (int i = 0; i < blocks; ++i) {
        // If the relay drops the connection, the tally so far is returned. The caller's promise is
        // then still fulfilled, and the comparison fails where it would otherwise wait forever.
        if (!c.write(framed)) return sent;
        sent.add(block);
    }
    c.write(chunk(after));
    sent.add(after);
    c.write("0\r\n\r\n");
    return sent;
}

TEST(LargeUpstreamBodies, EndlessLineInAStreamKeepsTheTapBounded) {
    // The promise hands the tally from the fake upstream's thread to the test. It can be set only
    // once, so the upstream must be asked just once in this test; the health check does not go
    // there.
    std::promise<ByteTally> sent;
    FakeHttpServer upstream([&](FakeConnection& c, const ReceivedRequest&) {
        // One line of 50 MiB without a line feed, between two usage events.
        sent.set_value(send_stream(c, usage_event(2, 1) + "data: {\"pad\":\"", std::string(kBlock, 'x'), kBlocks,
                                   "\"}\n\n" + usage_event(10, 5) + "data: [DONE]\n\n"));
    });
    FakeHttpServer llm(always(classification_reply(upstream_bound_json())));
    auto config = fault_config(upstream.url() + "/v1", llm.url());
    config.server.upstream_timeout_secs = 60;
    TestServer server(config);

    // Measured after the servers are up and directly before the request, so that their fixed cost
    // is not counted as growth.
    const auto before = resident_kib();
    auto reply = exchange_tallied(server.port(), post_json("/v1/chat/completions", chat_body("m", "hi", true)));
    ASSERT_TRUE(reply.complete) << reply.head;
    EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(reply.body, sent.get_future().get()) << "the relayed stream differs from the upstream's";
    // Holding the line would take 50 MiB; the tap keeps at most 64 KiB of it.
    if (resident_size_is_telling)
        EXPECT_LT(reply.peak_rss_kib, before + 24 * 1024) << "resident size grew from " << before << " KiB";
    std::printf("[ figures  ] endless 50 MiB line: resident %llu KiB before, peak %llu KiB\n",
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(reply.peak_rss_kib));

    // Each count keeps the last value an event gave it: the second usage event's.
    const auto s = stats_of(server.port());
    // The second usage event comes after the overlong line, so 10 and 5 also show that events are
    // recognised again once that line has ended. Adding up both events would give 12 and 6.
    expect_counters(s, {
        {{"remote", "stream_input_tokens"}, 10u},
        {{"remote", "stream_output_tokens"}, 5u},
        {{"per_model", "m", "input_tokens"}, 10u},
    });
    expect_healthy(server.port());
}

TEST(LargeUpstreamBodies, FiftyMebibyteStreamIsRelayedPieceByPiece) {
    std::string block;
    // One event is 62 bytes long, so stopping 64 bytes before the limit keeps the block under 64
    // KiB. The block holds whole events only, and can therefore be repeated without breaking one.
    while (block.size() + 64 < kBlock)
        block += "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(16, 'a') + "\"}}]}\n\n";
    std::promise<ByteTally> sent;
    FakeHttpServer upstream([&](FakeConnection& c, const ReceivedRequest&) {
        // The stream opens with an SSE comment line, and the only usage event follows the 50 MiB
        // of content. Its counts are found only if the whole stream has been followed to the end.
        sent.set_value(send_stream(c, ": comment\n", block, kBlocks, usage_event(7, 3) + "data: [DONE]\n\n"));
    });
    FakeHttpServer llm(always(classification_reply(upstream_bound_json())));
    auto config = fault_config(upstream.url() + "/v1", llm.url());
    config.server.upstream_timeout_secs = 60;
    TestServer server(config);

    const auto before = resident_kib();
    auto reply = exchange_tallied(server.port(), post_json("/v1/chat/completions", chat_body("m", "hi", true)));
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.body, sent.get_future().get());
    if (resident_size_is_telling)
        EXPECT_LT(reply.peak_rss_kib, before + 24 * 1024) << "resident size grew from " << before << " KiB";
    const auto s = stats_of(server.port());
    expect_counters(s, {
        {{"remote", "stream_input_tokens"}, 7u},
        {{"remote", "stream_output_tokens"}, 3u},
    });
}

TEST(LargeUpstreamBodies, FiftyMebibyteReplyIsRelayedWhole) {
    const std::string prefix = R"({"id":"big","pad":")";
    const std::string suffix = R"(","usage":{"prompt_tokens":4,"completion_tokens":2}})";
    const std::string block(kBlock, 'y');
    // Worked out in advance, because the upstream needs the size for its content-length field and
    // the test needs the hash for the comparison.
    ByteTally expected;
    expected.add(prefix);
    for (int i = 0; i < kBlocks; ++i) expected.add(block);
    expected.add(suffix);
    FakeHttpServer upstream([&](FakeConnection& c, const ReceivedRequest&) {
        c.write("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                std::to_string(expected.size) + "\r\n\r\n" + prefix);
        for (int i = 0; i < kBlocks && c.write(block); ++i) {
        }
        c.write(suffix);
    });
    FakeHttpServer llm(always(classification_reply(upstream_bound_json())));
    auto config = fault_config(upstream.url() + "/v1", llm.url());
    config.server.upstream_timeout_secs = 60;
    TestServer server(config);

    // The same reply goes through both paths that read it whole, first the bypass and then the
    // remote route, on one server.
    for (const auto& extra : {std::string("x-vestibar-bypass: true\r\n"), std::string()}) {
        const auto before = resident_kib();
        auto reply =
            exchange_tallied(server.port(), post_json("/v1/chat/completions", chat_body("m", "design it"), extra));
        ASSERT_TRUE(reply.complete) << reply.head;
        EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 200 OK\r\n"));
        EXPECT_EQ(reply.body, expected);
        // The memory figures are only printed. These replies are read whole before they are passed
        // on, so unlike with the streams there is no bound that leaves out their size.
        std::printf("[ figures  ] 50 MiB reply%s: resident %llu KiB before, peak %llu KiB\n",
                    extra.empty() ? " (remote route)" : " (bypass)", static_cast<unsigned long long>(before),
                    static_cast<unsigned long long>(reply.peak_rss_kib));
    }
    const auto s = stats_of(server.port());
    // Each reply reports 4 prompt and 2 completion tokens, so the two of them give 8 and 4. The
    // per-model entry joins both paths, while the remote counters list them separately.
    expect_counters(s, {
        {{"remote", "bypass_requests"}, 1u},
        {{"remote", "requests"}, 1u},
        {{"remote", "input_tokens"}, 8u},
        {{"remote", "output_tokens"}, 4u},
        {{"per_model", "m", "requests"}, 2u},
    });
    expect_healthy(server.port());
}

// A whole reply past 64 MiB is an upstream fault on both paths that read it whole, whether its length is
// announced or not; the upstream connection is dropped, not drained.
TEST(LargeUpstreamBodies, HundredMebibyteReplyIs502) {
    constexpr std::size_t kHundredMiB = 100 * 1024 * 1024;
    const std::string block(kBlock, 'y');
    FakeHttpServer llm(always(classification_reply(upstream_bound_json())));
    // With a length the excess is known from the head; with chunked framing it shows only as the
    // bytes add up. Both have to end in the same error.
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "content-length");
        FakeHttpServer upstream([&](FakeConnection& c, const ReceivedRequest&) {
            c.write(chunked ? chunked_head(200, "application/json")
                            : "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                                  std::to_string(kHundredMiB) + "\r\n\r\n");
            // The upstream offers 100 MiB but stops at the first write that fails, so the loop is
            // short when the server drops the connection.
            for (std::size_t sent = 0; sent < kHundredMiB && c.write(chunked ? chunk(block) : block);
                 sent += block.size()) {
            }
            c.close_after();
        });
        auto config = fault_config(upstream.url() + "/v1", llm.url());
        // A long time limit leaves the size as the only reason to stop.
        config.server.upstream_timeout_secs = 60;
        TestServer server(config);
        for (const auto& extra : {std::string("x-vestibar-bypass: true\r\n"), std::string()}) {
            const auto request = post_json("/v1/chat/completions", chat_body("m", "design it"), extra);
            auto reply = http_exchange(server.port(), request, kPatience);
            expect_error(reply, 502, "UPSTREAM_ERROR", kReadFailed);
            // A timeout while reading would give the same status, code and prefix, so the detail
            // is checked as well to show that the size limit was what ended the reply.
            EXPECT_NE(reply->body.find("body limit exceeded"), std::string::npos) << reply->body;
        }
        expect_healthy(server.port());
    }
}

// ---------------------------------------------------------------------------------------------------
// The local model misbehaves: classification falls back to the keywords and the request is answered
// all the same ("who are you" is a local question for the keywords).

struct LocalModelFault {
    // One row of the local model's faults. The log text is a prefix because the rest can vary or
    // run to megabytes; the empty string means that no line at all is expected from that target.
    const char* name;
    FakeHttpServer::Script script;  // empty: nothing listens
    const char* llm_log_start;      // the vestibar::llm line, or "" for none
};

// Balanced brackets around nothing: nested(2) is "[[]]". This is valid JSON whose only difficulty
// is its depth, so it tries a parser that recurses for each level.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::vector<LocalModelFault> local_model_faults() {
    const std::size_t ten_mib = 10 * 1024 * 1024;
    return {
        {"refuses", nullptr, "LLM request error: "},
        {"hangs", [](FakeConnection& c, const ReceivedRequest&) { c.wait_for_peer_close(kPatience); },
         "LLM request timeout after 1s"},
        {"closes without answering", [](FakeConnection& c, const ReceivedRequest&) { c.close_after(); },
         "LLM request error: "},
        {"answers garbage",
         [](FakeConnection& c, const ReceivedRequest&) {
             // The length is given because the first byte is NUL: a string made from the literal
             // alone would stop there and be empty.
             c.write(std::string("\x00\xff\xfe garbage\r\n\r\n", 16));
             c.close_after();
         },
         "LLM request error: "},
        {"endless header line",
         [](FakeConnection& c, const ReceivedRequest&) {
             c.write("HTTP/1.1 200 OK\r\nx-filler: ");
             const std::string filler(16384, 'x');
             for (int i = 0; i < 4096 && c.write(filler); ++i) {
             }
             c.close_after();
         },
         "LLM request error: "},
        {"503 while loading", always(http_reply(503, "loading", "text/plain")),
         "LLM request failed: 503 Service Unavailable - loading"},
        {"body that is not JSON", always(http_reply(200, "<html>")), ""},
        {"10 MiB of JSON that is not a reply", always(http_reply(200, "[" + std::string(ten_mib, '1') + "]")), ""},
        {"10 MiB answer", always(classification_reply(std::string(ten_mib, 'a'))), ""},
        {"10 MiB error body", always(http_reply(500, std::string(ten_mib, 'e'), "text/plain")),
         "LLM request failed: 500 Internal Server Error - eee"},
        {"body nested 100000 deep", always(http_reply(200, nested(100000))), ""},
        {"answer nested 100000 deep", always(classification_reply(nested(100000))), ""},
        {"answer of 100000 open objects",
         always(classification_reply(std::string(100000, '{') + "\"intent\":\"SHELL\"")), ""},
    };
}

TEST(LocalModelFaults, ClassificationFallsBackAndTheRequestIsAnswered) {
    FakeHttpServer upstream(always(http_reply(200, completion_body(1, 1))));
    for (const auto& fault : local_model_faults()) {
        SCOPED_TRACE(fault.name);
        std::unique_ptr<FakeHttpServer> llm;
        if (fault.script) llm = std::make_unique<FakeHttpServer>(fault.script);
        // The capture outlives the server, so no server thread logs into it while it is torn down.
        logging::Capture capture;
        TestServer server(fault_config(upstream.url() + "/v1", llm ? llm->url() : std::string(kRefusingUrl)));

        // The message is one the keywords know as local. The request can therefore be answered
        // without the classifier, and a reply from the program itself proves that the fallback
        // decided the route.
        const std::string body = chat_body("m", "who are you");
        auto r = http_exchange(server.port(), post_json("/v1/chat/completions", body), kPatience);
        ASSERT_TRUE(r) << "no reply within " << kPatience.count() << " s";
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(boost::json::parse(r->body).at("id"), "vestibar-local") << r->body.substr(0, 200);

        bool fell_back = false;
        // The cause of the failure stands in the middle of the message and differs from row to
        // row, so only the start and the end are compared.
        for (const auto& m : capture.messages("vestibar::pipeline"))
            fell_back |= m.starts_with("LLM classification failed: ") &&
                         m.ends_with(", falling back to fast classifier");
        EXPECT_TRUE(fell_back);
        const auto llm_lines = capture.messages("vestibar::llm");
        // An answer that arrives with status 200 but makes no sense is not logged by this target;
        // only the pipeline's fallback message reports it. The front() in the failure text is
        // evaluated only if the expectation fails, when the list has at least one line.
        if (*fault.llm_log_start == '\0') {
            EXPECT_TRUE(llm_lines.empty()) << llm_lines.front().substr(0, 200);
        } else {
            ASSERT_EQ(llm_lines.size(), 1u);
            EXPECT_TRUE(llm_lines[0].starts_with(fault.llm_log_start)) << llm_lines[0].substr(0, 200);
        }

        expect_healthy(server.port());
        const auto s = stats_of(server.port());
        expect_counters(s, {
            {{"requests_processed"}, 1u},
            {{"local", "requests"}, 1u},
            {{"local", "input_tokens_estimated"}, 2u},  // 11 bytes / 4
            {{"remote", "requests"}, 0u},
        });
        // The fallback must not turn a local question into a remote one: the upstream is up and
        // would answer, but is never asked.
        EXPECT_TRUE(upstream.requests().empty());
    }
}

// ---------------------------------------------------------------------------------------------------
// Clients that misbehave.

TEST(ClientFaults, LeavingMidStreamCountsTheStreamAndReleasesTheUpstream) {
    std::atomic<bool> upstream_saw_close{false};
    FakeHttpServer upstream([&](FakeConnection& c, const ReceivedRequest&) {
        c.write(chunked_head(200));
        c.write(chunk(usage_event(4, 2)));
        // The upstream keeps sending small events, for about five seconds at most. Once the server
        // has dropped the connection a write fails, and that is how the upstream learns that the
        // client has gone.
        for (int i = 0; i < 1000; ++i) {
            if (!c.write(chunk("data: {}\n\n"))) {
                upstream_saw_close = true;
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    FakeHttpServer llm(always(classification_reply(upstream_bound_json())));
    TestServer server(fault_config(upstream.url() + "/v1", llm.url()));
    {
        ClientConnection conn(server.port());
        conn.send(post_json_kept("/v1/chat/completions", chat_body("m", "hi", true)));
        // Waiting for the usage event makes sure that the client leaves in the middle of the
        // stream and after its tokens have passed, so the counts below are fixed. The connection
        // closes at the end of this block.
        ASSERT_TRUE(conn.read_until(usage_event(4, 2)));
    }
    // Waits up to five seconds for the flag, which the upstream's thread sets. The counters are
    // read after that, when the relay has let go of the upstream.
    for (int i = 0; i < 500 && !upstream_saw_close; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(upstream_saw_close) << "the upstream connection outlived the client";
    expect_healthy(server.port());
    const auto s = stats_of(server.port());
    expect_counters(s, {
        {{"requests_processed"}, 1u},
        {{"remote", "stream_requests"}, 1u},
        {{"remote", "stream_input_tokens"}, 4u},
    });
}

// While the upstream sends nothing, only the watch on the client socket can notice the client leave.
TEST(ClientFaults, LeavingWhileTheUpstreamIsSilentReleasesTheUpstreamAtOnce) {
    std::promise<bool> released;
    FakeHttpServer upstream([&](FakeConnection& c, const ReceivedRequest&) {
        c.write(chunked_head(200) + chunk(usage_event(4, 2)));
        // After one event the upstream writes nothing more and only waits to be closed, so no
        // failing write can tell the server that the client is gone.
        released.set_value(c.wait_for_peer_close(kPatience));
    });
    FakeHttpServer llm(always(classification_reply(upstream_bound_json())));
    auto config = fault_config(upstream.url() + "/v1", llm.url());
    config.server.upstream_timeout_secs = 60;  // far beyond the wait below
    TestServer server(config);
    {
        ClientConnection conn(server.port());
        conn.send(post_json_kept("/v1/chat/completions", chat_body("m", "hi", true)));
        ASSERT_TRUE(conn.read_until(usage_event(4, 2)));
    }
    // The future is ready after 30 seconds at the latest, when the upstream's patience ends. That
    // is before the 60 second limit, so a true here cannot come from the server's timeout.
    EXPECT_TRUE(released.get_future().get()) << "the upstream connection outlived the client";
    expect_healthy(server.port());
    EXPECT_EQ(counter(stats_of(server.port()), {"remote", "stream_input_tokens"}), 4u);
}

// A client that keeps its connection but stops reading blocks the relay's writes; the relay's own time
// limit (the upstream's plus ten seconds) must end them, and with them the upstream connection.
TEST(ClientFaults, ClientThatStopsReadingIsCutOffAtTheRelayTimeLimit) {
    std::promise<bool> released;
    FakeHttpServer upstream([&](FakeConnection& c, const ReceivedRequest&) {
        c.write(chunked_head(200) + chunk(usage_event(4, 2)));
        const std::string piece = chunk("data: " + std::string(64 * 1024, 'x') + "\n\n");
        // The pieces add up to more than 6 GiB, far beyond what socket buffers take in. With a
        // client that does not read, the writes must come to a halt, and they fail only when the
        // relay ends.
        for (int i = 0; i < 100000; ++i) {
            if (!c.write(piece)) {
                released.set_value(true);
                return;
            }
        }
        released.set_value(false);
    });
    FakeHttpServer llm(always(classification_reply(upstream_bound_json())));
    TestServer server(fault_config(upstream.url() + "/v1", llm.url()));
    ClientConnection conn(server.port());
    conn.send(post_json_kept("/v1/chat/completions", chat_body("m", "hi", true)));
    // The client reads as far as the first event and then no further, while `conn` stays open to
    // the end of the test. The server thus sees a living connection that takes no more bytes.
    ASSERT_TRUE(conn.read_until(usage_event(4, 2)));

    auto done = released.get_future();
    // The limit here is 1 + 10 = 11 seconds, well within the patience of 30. A timed wait reports
    // a relay that never ends as a failure, where a plain get could block the run.
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready) << "the relay outlived its time limit";
    EXPECT_TRUE(done.get()) << "the upstream connection outlived the relay";
    expect_healthy(server.port());
    EXPECT_EQ(counter(stats_of(server.port()), {"remote", "stream_input_tokens"}), 4u);
}

// Bodies that are no chat request: each gets its rejection, and nothing is counted.
TEST(ClientFaults, HostileBodiesAreRejectedWithoutHarm) {
    FakeHttpServer upstream(always(http_reply(200, completion_body(1, 1))));
    FakeHttpServer llm(always(classification_reply(upstream_bound_json())));
    TestServer server(fault_config(upstream.url() + "/v1", llm.url()));
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    // Status 400 stands for text that fails as JSON and 422 for JSON that does not fit the request
    // type. Where both could apply, what the parser meets first decides: the deep array in
    // `messages` has the wrong type before it is too deep. An empty `reason` matches any text, so
    // those rows check the status and the prefix alone.
    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* reason;  // part of the text after the status's prefix
    } cases[] = {
        {"truncated", R"({"model":"m","messages":[{"role":"user","content":"h)", 400, "EOF"},
        // The first inner array is already the wrong type for a message.
        {"nested 10000 deep in a field", R"({"model":"m","messages":)" + deep + "}", 422, "messages"},
        {"nested 10000 deep in an unknown member", R"({"model":"m","x":)" + deep + R"(,"messages":[]})", 400,
         "recursion limit exceeded"},
        {"objects opened without end", std::string(100000, '{'), 400, ""},
        {"invalid UTF-8", "{\"model\":\"m\xff\xfe\",\"messages\":[]}", 400, ""},
        {"duplicate key", R"({"model":"m","model":"n","messages":[]})", 422, "duplicate field `model`"},
        {"NUL byte", std::string("{\"model\":\"m\"\0,\"messages\":[]}", 28), 400, ""},
        {"empty", "", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = http_exchange(server.port(), post_json("/v1/chat/completions", c.body));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_TRUE(r->body.starts_with(c.status == 400 ? "Failed to parse the request body as JSON: "
                                                        : "Failed to deserialize the JSON body into the target type: "))
            << r->body;
        EXPECT_NE(r->body.find(c.reason), std::string::npos) << r->body;
    }
    // A string just under the body limit is a valid request and answered.
    auto huge = http_exchange(server.port(), post_json("/v1/chat/completions",
                                                       chat_body("m", std::string(2 * 1024 * 1024 - 100, 'a')),
                                                       "x-vestibar-bypass: true\r\n"));
    // The 55 bytes around the string bring the body to 45 bytes under 2 MiB.
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->status, 200);
    expect_healthy(server.port());
    // Only the large valid request is counted; the rejected ones before it leave no trace in the
    // counter.
    EXPECT_EQ(counter(stats_of(server.port()), {"requests_processed"}), 1u);
}

TEST(ClientFaults, ByteByByteSenderIsServedAndDoesNotHoldOthersUp) {
    FakeHttpServer upstream(always(http_reply(200, completion_body(3, 2))));
    FakeHttpServer llm(always(classification_reply(upstream_bound_json())));
    TestServer server(fault_config(upstream.url() + "/v1", llm.url()));

    const auto request = post_json("/v1/chat/completions", chat_body("m", "hi"), "x-vestibar-bypass: true\r\n");
    ClientConnection slow(server.port());
    for (std::size_t i = 0; i < request.size(); ++i) {
        // Each byte is sent by itself with a pause, so the server meets the request split at
        // nearly every place: inside field names, between CR and LF, and within the JSON.
        ASSERT_TRUE(slow.send(request.substr(i, 1)));
        std::this_thread::sleep_for(1ms);
        // Half way through, everyone else is still served.
        if (i == request.size() / 2) expect_healthy(server.port());
    }
    auto r = slow.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, completion_body(3, 2));
    ASSERT_EQ(upstream.requests().size(), 1u);
    // The upstream gets the body in one piece and unaltered, though it arrived in single bytes.
    EXPECT_EQ(upstream.requests()[0].body, R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
    const auto s = stats_of(server.port());
    expect_counters(s, {
        {{"remote", "bypass_requests"}, 1u},
        {{"remote", "input_tokens"}, 3u},
    });
}

TEST(ClientFaults, OversizedBodiesAre413AndNotCounted) {
    FakeHttpServer upstream(always(http_reply(200, completion_body(1, 1))));
    FakeHttpServer llm(always(classification_reply(upstream_bound_json())));
    TestServer server(fault_config(upstream.url() + "/v1", llm.url()));

    const std::size_t limit = 2 * 1024 * 1024;
    const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n";
    // Builds the body from 64 KiB chunks without announcing a total, so 3 MiB are 48 chunks. The
    // server can find the excess only by counting as it reads.
    auto chunked = [&](std::size_t size) {
        std::string r = head + "transfer-encoding: chunked\r\n\r\n";
        const std::string piece(64 * 1024, ' ');
        for (std::size_t sent = 0; sent < size; sent += piece.size()) r += chunk(piece);
        return r + "0\r\n\r\n";
    };
    // The bodies are spaces, which are no valid JSON, so a 413 shows that the size was judged
    // before the contents. The last row sends only two bytes after announcing a huge length, and
    // must be refused on the announcement alone.
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"3 MiB with a length", post_json_kept("/v1/chat/completions", std::string(3 * 1024 * 1024, ' '))},
        {"one byte over with a length", post_json_kept("/v1/chat/completions", std::string(limit + 1, ' '))},
        {"3 MiB chunked", chunked(3 * 1024 * 1024)},
        {"a length far beyond", head + "content-length: 99999999999\r\n\r\n{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientConnection conn(server.port());
        // The server answers before reading it all; the rest is sent from another thread meanwhile.
        std::thread sender([&] { conn.send(c.request); });
        auto r = conn.read_reply(kPatience);
        // Joined before the first ASSERT, because a failing one returns from the test, and
        // destroying a thread that is still joinable ends the whole process.
        sender.join();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413);
        EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
        // The rest of the refused body may still be on its way, so the connection cannot carry
        // another request and has to be closed.
        EXPECT_EQ(r->headers["connection"], "close");
    }
    expect_healthy(server.port());
    EXPECT_EQ(counter(stats_of(server.port()), {"requests_processed"}), 0u);
    EXPECT_TRUE(upstream.requests().empty());
}

// A transfer-encoding that does not end in chunked leaves the body's end unknown. Taken as bodiless, that
// body was served as the next request on the connection.
TEST(ClientFaults, BodiesOfUnknownLengthAre400AndEndTheConnection) {
    FakeHttpServer upstream(always(http_reply(200, completion_body(1, 1))));
    FakeHttpServer llm(always(classification_reply(upstream_bound_json())));
    TestServer server(fault_config(upstream.url() + "/v1", llm.url()));
    for (const char* path : {"/health", "/v1/chat/completions"}) {
        for (const char* coding : {"gzip", "chunked, gzip"}) {
            SCOPED_TRACE(std::string(path) + " " + coding);
            ClientConnection conn(server.port());
            // What follows the head is a complete request for /stats. It belongs to the body of
            // unknown length; if the server took the first request to have no body, it would
            // answer this one as well.
            ASSERT_TRUE(conn.send("POST " + std::string(path) +
                                  " HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\ntransfer-encoding: " +
                                  coding + "\r\n\r\n" + get_kept("/stats")));
            bool closed = false;
            const std::string all = conn.read_to_end(kPatience, &closed);
            EXPECT_TRUE(closed);
            std::size_t used = 0;
            // `used` receives the length of the first reply. If it equals everything read up to
            // the close, no second reply was sent.
            auto r = parse_reply(all, true, &used);
            ASSERT_TRUE(r) << all;
            EXPECT_EQ(r->status, 400);
            EXPECT_EQ(r->body, "Bad Request");
            EXPECT_EQ(used, all.size()) << "a second reply followed: " << all;
        }
    }
    expect_healthy(server.port());
    EXPECT_EQ(counter(stats_of(server.port()), {"requests_processed"}), 0u);
}

// The parser's own head limit counts only the bytes it has not taken yet, and it takes the fields that are
// whole in its first read of a head. On a connection whose buffer an earlier large head had grown, that
// first read is large, and a head of up to about twice the limit passed.
TEST(ClientFaults, HeadsOverTheLimitAre431HoweverTheyArrive) {
    FakeHttpServer upstream(always(http_reply(200, completion_body(1, 1))));
    FakeHttpServer llm(always(classification_reply(upstream_bound_json())));
    TestServer server(fault_config(upstream.url() + "/v1", llm.url()));
    // Gives whole header fields of about 100 bytes each until at least `bytes` are reached. The
    // tag and the number keep the names distinct within one head.
    const auto fields = [](char tag, std::size_t bytes) {
        std::string out;
        for (int i = 0; out.size() < bytes; ++i)
            out += "x-" + std::string(1, tag) + std::to_string(i) + ": " + std::string(90, 'v') + "\r\n";
        return out;
    };
    // Two pieces of 40 KiB make a head over the limit, though each piece alone is under it; two of
    // 30 KiB stay below it and must still be accepted.
    struct Case {
        std::size_t piece;  // each of the two
        int status;
    } cases[] = {{40 * 1024, 431}, {30 * 1024, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(2 * c.piece);
        ClientConnection conn(server.port());
        // The preceding request has a head of about 60 KiB, within the limit, and grows the
        // connection's buffer before the split head arrives.
        ASSERT_TRUE(conn.send("GET /health HTTP/1.1\r\nhost: localhost\r\n" + fields('p', 60 * 1024) + "\r\n"));
        auto first = conn.read_reply(kPatience);
        ASSERT_TRUE(first);
        ASSERT_EQ(first->status, 200);
        // The first piece ends inside a field, so that the parser takes every field before it.
        ASSERT_TRUE(conn.send("GET /health HTTP/1.1\r\nhost: localhost\r\n" + fields('a', c.piece) + "x"));
        // Time for the server to read the first piece on its own; sent together, the parser refuses them.
        std::this_thread::sleep_for(200ms);
        // The dash continues the single "x" that ended the first piece, so the interrupted field
        // becomes "x-x-b0" and the whole is a well-formed head.
        conn.send("-" + fields('b', c.piece) + "\r\n");
        auto r = conn.read_reply(kPatience);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
    }
    expect_healthy(server.port());
}

TEST(ClientFaults, AbandonedConnectionsHoldNothingOnceClosed) {
    FakeHttpServer upstream(always(http_reply(200, completion_body(1, 1))));
    FakeHttpServer llm(always(classification_reply(upstream_bound_json())));
    TestServer server(fault_config(upstream.url() + "/v1", llm.url()));
    const auto bypass = post_json("/v1/chat/completions", chat_body("m", "hi"), "x-vestibar-bypass: true\r\n");
    // Both event loops get an idle upstream connection before the count is taken.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(http_exchange(server.port(), bypass)->status, 200);
    // Taken after the warm-up, so descriptors the server keeps open on purpose, such as idle
    // upstream connections, are part of the baseline and not mistaken for leftovers.
    const auto baseline = open_descriptors();

    // The four stages at which a client may walk away: before any byte, within the head, within a
    // body of known length, and within a chunk. The chunk announces hexadecimal 10, which is 16
    // bytes, and delivers 13.
    const std::string partial[] = {
        "",
        "POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\ncontent-",
        "POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\ncontent-length: 100\r\n\r\n{\"mo",
        "POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\ntransfer-encoding: "
        "chunked\r\n\r\n10\r\n{\"model\":\"m\",",
    };
    {
        // Fifty rounds of the four stages hold 200 connections open at once. The vector owns them,
        // and the end of the block closes them all together.
        std::vector<ClientConnection> abandoned;
        for (int i = 0; i < 50; ++i) {
            for (const auto& bytes : partial) {
                abandoned.emplace_back(server.port());
                ASSERT_TRUE(abandoned.back().send(bytes));
            }
        }
        expect_healthy(server.port());
        auto r = http_exchange(server.port(), bypass);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // The 200 client ends alone account for this rise. It shows that the connections really
        // were open at the same time, without which the later return to the baseline would prove
        // nothing.
        EXPECT_GE(open_descriptors(), baseline + 200);
    }
    // Every server end is closed once the clients are gone.
    auto now = open_descriptors();
    // The server notices the closed connections in its own time, so the count is polled for up to
    // five seconds.
    for (int i = 0; i < 500 && now > baseline; ++i) {
        std::this_thread::sleep_for(10ms);
        now = open_descriptors();
    }
    EXPECT_LE(now, baseline);
    const auto s = stats_of(server.port());
    // Two warm-up requests and the one made beside the abandoned connections; the unfinished
    // requests are not counted.
    expect_counters(s, {
        {{"requests_processed"}, 3u},
        {{"remote", "bypass_requests"}, 3u},
    });
}

}  // namespace
}  // namespace vestibar::test
