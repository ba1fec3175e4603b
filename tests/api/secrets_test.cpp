// The client's credentials go to the upstream verbatim and nowhere else: not to the local model, not
// into a log line on the console or in the log file at the most verbose levels, not into any reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/chat_samples.hpp"
#include "support/client_connection.hpp"
#include "support/fake_http.hpp"
#include "support/vestibar_child.hpp"

namespace vestibar::test {
namespace {

using namespace std::chrono_literals;

// The upper-case SECRET in the middle is also searched for by itself, so a shortened or partly
// masked value is still found. No other text in these tests may contain it; the "/v1/secret" path
// is lower case and does not match.
constexpr std::string_view kSecret = "sk-test-SECRET-1234";
// Built at start-up in the order written, so this must stay above kAuthorization, which copies it.
const std::string kCredentials = "Bearer " + std::string(kSecret);
// Ends with its own line break, so further header lines or the blank line can be appended
// directly.
const std::string kAuthorization = "authorization: " + kCredentials + "\r\n";

// A plain text search, not a JSON parse: it relies on there being no blanks around the colon. The
// 9 is the length of "model":" with its three quotes and the colon, so start is the first
// character of the name. A body without the key gives an empty string, which chaos_upstream
// answers with 500.
std::string model_of(const ReceivedRequest& r) {
    const auto at = r.body.find("\"model\":\"");
    if (at == std::string::npos) return {};
    const auto start = at + 9;
    return r.body.substr(start, r.body.find('"', start) - start);
}

// The upstream's answer depends on the model asked for.
void chaos_upstream(FakeConnection& c, const ReceivedRequest& r) {
    const auto model = model_of(r);
    if (model == "ok") c.write(http_reply(200, completion_body(2, 1), "application/json", "x-request-id: rid\r\n"));
    else if (model == "deny") c.write(http_reply(401, R"({"error":{"message":"invalid key"}})"));
    else if (model == "reset") c.reset();
    else if (model == "malformed") c.write("HTTP/1.1 2x0 Odd\r\n\r\n"), c.close_after();
    else if (model == "stream-ok") c.write(chunked_head(200) + chunk(usage_event(3, 2) + "data: [DONE]\n\n") + "0\r\n\r\n");
    else if (model == "stream-cut") c.write(chunked_head(200) + chunk(usage_event(1, 1))), c.reset();
    else if (model == "stream-long") {
        c.write(chunked_head(200));
        // At 2 ms a step the 2000 events last at least 4 seconds, long enough for the client to
        // leave in the middle. A write that returns false ends the loop early.
        for (int i = 0; i < 2000 && c.write(chunk("data: {}\n\n")); ++i) std::this_thread::sleep_for(2ms);
        c.close_after();
    } else {
        c.write(http_reply(500, "unexpected model"));
    }
}

// The local model's answer depends on a marker in the user's words (the prompt around them is long
// and names every intent).
void chaos_local_model(FakeConnection& c, const ReceivedRequest& r) {
    // A request without a marker, such as "please help", falls through to the 503, whose body
    // "loading" is looked for in the console at the end of the trace test.
    if (r.body.find("qq-arch") != std::string::npos)
        c.write(classification_reply(R"({"intent":"ARCHITECTURE","confidence":0.9,"reasoning":"r"})"));
    else if (r.body.find("qq-shell") != std::string::npos)
        c.write(classification_reply(R"({"intent":"SHELL","confidence":0.9,"reasoning":"r"})"));
    else if (r.body.find("qq-garbage") != std::string::npos)
        c.write("\x01\x02 garbage\r\n\r\n"), c.close_after();
    else
        c.write(http_reply(503, "loading", "text/plain"));
}

// The name appears in the failure trace and in the message about a leak, and request holds the raw
// bytes to send, head and body. leave_mid_stream defaults to false so that ordinary rows can omit
// it.
struct Exchange {
    const char* name;
    std::string request;
    bool leave_mid_stream = false;
};

// The headers go in as complete lines, each ending in its own line break, as kAuthorization does.
std::string chat(std::string_view model, std::string_view text, std::string_view headers, bool stream = false) {
    return post_json("/v1/chat/completions", chat_body(model, text, stream), headers);
}

// Every path a request with credentials can take, failing ones included.
std::vector<Exchange> exchanges() {
    const std::string bypass = kAuthorization + "x-vestibar-bypass: true\r\n";
    // Left open without the blank line, so a row can add its own fields before ending the head.
    // The "connection: close" in such rows asks for the connection to end after the reply, so that
    // run_exchange need not wait out its 10 seconds.
    const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\n" + kAuthorization;
    // The 413 row declares 3145728 bytes (3 MiB) and sends none, so the refusal has to come from
    // the head alone. The bad JSON row declares 9 bytes and sends exactly 9, so the body is
    // complete and only its syntax is wrong. A new row that reaches the upstream changes the
    // counts checked in the trace test.
    return {
        {"bypass", chat("ok", "hi", bypass)},
        {"bypass, upstream denies", chat("deny", "hi", bypass)},
        {"bypass, upstream resets", chat("reset", "hi", bypass)},
        {"bypass, malformed status line", chat("malformed", "hi", bypass)},
        {"remote route", chat("ok", "qq-arch design it", kAuthorization)},
        {"remote route, upstream resets", chat("reset", "qq-arch design it", kAuthorization)},
        {"local route", chat("ok", "qq-shell list files in src", kAuthorization)},
        {"local model answers garbage", chat("ok", "qq-garbage in", kAuthorization)},
        {"local model loading, upstream denies", chat("deny", "please help", kAuthorization)},
        {"stream", chat("stream-ok", "hi", kAuthorization, true)},
        {"stream, upstream denies", chat("deny", "hi", kAuthorization, true)},
        {"stream cut by the upstream", chat("stream-cut", "hi", kAuthorization, true)},
        {"stream, malformed status line", chat("malformed", "hi", kAuthorization, true)},
        {"stream left by the client", chat("stream-long", "hi", kAuthorization, true), true},
        {"415", head + "content-type: text/plain\r\ncontent-length: 2\r\nconnection: close\r\n\r\n{}"},
        {"413", head + "content-type: application/json\r\ncontent-length: 3145728\r\nconnection: close\r\n\r\n"},
        {"400 bad JSON", head + "content-type: application/json\r\ncontent-length: 9\r\nconnection: close\r\n\r\n{\"model\":"},
        {"422 wrong type", post_json("/v1/chat/completions", R"({"model":"ok","messages":7})", kAuthorization)},
        {"431 head too large", head + "x-pad: " + std::string(70000, 'p') + "\r\n\r\n"},
        {"malformed request line", "GARBAGE\r\n" + kAuthorization + "\r\n"},
        {"credentials with a byte outside ASCII", chat("ok", "hi", "authorization: " + kCredentials + "\xc3\xa9\r\nx-vestibar-bypass: true\r\n")},
        {"preflight", "OPTIONS /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\n" + kAuthorization + "connection: close\r\n\r\n"},
        {"health", "GET /health HTTP/1.1\r\nhost: localhost\r\n" + kAuthorization + "connection: close\r\n\r\n"},
        {"models", "GET /v1/models HTTP/1.1\r\nhost: localhost\r\n" + kAuthorization + "connection: close\r\n\r\n"},
        {"not found", "GET /v1/secret HTTP/1.1\r\nhost: localhost\r\n" + kAuthorization + "connection: close\r\n\r\n"},
        {"stats", "GET /stats HTTP/1.1\r\nhost: localhost\r\n" + kAuthorization + "connection: close\r\n\r\n"},
    };
}

// Everything the client received for one exchange.
std::string run_exchange(std::uint16_t port, const Exchange& e) {
    ClientConnection conn(port);
    // Sending from a second thread lets the reply be read while the request is still going out,
    // which matters when the server answers early, as it may for the 70000-byte header.
    std::thread sender([&] { conn.send(e.request); });
    std::string raw;
    if (e.leave_mid_stream) {
        // Waiting for the first event makes sure that the close below lands inside a running
        // stream; the 0 ms read then does not linger for the rest.
        conn.read_until("data: {}");
        raw = conn.read_to_end(0ms);
    } else {
        raw = conn.read_to_end(10s);
    }
    conn.close();
    // The sender uses conn and e by reference, so it must finish before they go, and destroying a
    // thread that was not joined would end the process.
    sender.join();
    return raw;
}

// Everything the file sink has written to files named `prefix` and a date. It writes from its own
// thread, so this waits (a while at most) until `text` is there.
std::string log_files_with(const std::filesystem::path& folder, std::string_view prefix, std::string_view text) {
    std::string logs;
    // Up to 200 rounds with 10 ms pauses, about 2 seconds plus the reading time. When the text
    // never turns up, the last contents are returned anyway, so callers have to check for it
    // themselves.
    for (int i = 0; i < 200; ++i) {
        // Each round reads the files again from the start, so the previous round's copy has to go
        // first.
        logs.clear();
        // The order of the files is unspecified, which does no harm because callers only search
        // the joined text.
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (!entry.path().filename().string().starts_with(prefix)) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            logs.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (logs.find(text) != std::string::npos) break;
        std::this_thread::sleep_for(10ms);
    }
    return logs;
}

void expect_no_secret(std::string_view where, std::string_view text) {
    const auto at = text.find(kSecret);
    // The message shows up to 400 characters starting 200 before the match: a match at 1000 prints
    // from 800, one at 150 from 0. It is evaluated only when the check fails; with no match, at
    // would be npos and substr would throw.
    EXPECT_EQ(at, std::string_view::npos) << "the credentials appear in " << where << ": "
                                          << text.substr(at < 200 ? 0 : at - 200, 400);
    EXPECT_EQ(text.find("SECRET"), std::string_view::npos) << where;
}

TEST(Secrets, CredentialsReachOnlyTheUpstreamAtTraceLevel) {
    ScratchDir dir;
    // Both fakes come before the child because its configuration needs their URLs. Destruction
    // runs in reverse, so the child goes first, while the servers and the scratch folder still
    // exist.
    FakeHttpServer upstream(chaos_upstream);
    FakeHttpServer llm(chaos_local_model);
    ChildConfig config(upstream.url() + "/v1", llm.url() + "/v1/chat/completions");
    config.log_file = "logs/vestibar.log";
    config.extra_args = {"-l", "trace"};
    VestibarChild child(dir, config);
    ASSERT_TRUE(child.started()) << child.process().out() << child.process().err();

    for (const auto& e : exchanges()) {
        SCOPED_TRACE(e.name);
        const auto raw = run_exchange(child.port(), e);
        // The search for the secret would pass on an empty reply and prove nothing, so even the
        // malformed requests must get an answer.
        EXPECT_FALSE(raw.empty()) << "no reply";
        expect_no_secret(std::string("the reply to ") + e.name, raw);
    }

    // Every request that reached the upstream carried the credentials exactly as sent, except the one
    // whose value was not plain ASCII, which carried none.
    std::size_t with = 0, without = 0;
    for (const auto& r : upstream.requests()) {
        auto it = r.headers.find("authorization");
        if (it == r.headers.end()) {
            ++without;
            continue;
        }
        EXPECT_EQ(it->second, kCredentials);
        ++with;
    }
    // Thirteen fits the first fourteen exchanges less "local route", each sent upstream once; a
    // repeated attempt would raise it. The one without credentials is the bypass row with the byte
    // outside ASCII.
    EXPECT_EQ(with, 13u);
    EXPECT_EQ(without, 1u);
    // The header and the body are checked separately, since the credentials could also slip into
    // the prompt text.
    for (const auto& r : llm.requests()) {
        EXPECT_EQ(r.headers.count("authorization"), 0u);
        expect_no_secret("a request to the local model", r.body);
    }

    const auto console = child.process().out() + child.process().err();
    const auto file = log_files_with(dir.path() / "logs", "vestibar.log.", "model=stream-long");
    // The levels were really on: debug lines of routing and every request's INFO line.
    EXPECT_NE(console.find(" DEBUG "), std::string::npos);
    // The intent comes from the fake model's reply to "qq-arch", so this line shows that the
    // classification was really used.
    EXPECT_NE(console.find("Routing: ARCHITECTURE -> REMOTE_ONLY (explicit)"), std::string::npos);
    EXPECT_NE(file.find("Chat completion request: model=stream-long"), std::string::npos) << file;
    // This line quotes the fake model's reply body, so text received from a server does reach the
    // log and the search below has something to examine.
    EXPECT_NE(console.find("LLM request failed: 503 Service Unavailable - loading"), std::string::npos);
    expect_no_secret("the console", console);
    expect_no_secret("the log file", file);
}

TEST(Secrets, CredentialsStayOutOfTheLogsWhenNothingAnswersAtDebugLevel) {
    ScratchDir dir;
    // Both addresses point at a local port where nothing is expected to listen, so the connection
    // itself fails and the error messages are what gets logged.
    ChildConfig config("http://127.0.0.1:1/v1", "http://127.0.0.1:1/v1/chat/completions");
    // Here the level is set through the configuration rather than the command line, and the log
    // file has no folder of its own, so it is looked for directly in the scratch folder.
    config.log_level = "debug";
    config.log_file = "debug.log";
    VestibarChild child(dir, config);
    ASSERT_TRUE(child.started()) << child.process().out() << child.process().err();

    const Exchange unreachable[] = {
        {"bypass", chat("ok", "hi", kAuthorization + "x-vestibar-bypass: true\r\n")},
        {"pipeline", chat("ok", "design the system architecture", kAuthorization)},
        {"local by keywords", chat("ok", "who are you", kAuthorization)},
        {"stream", chat("ok", "hi", kAuthorization, true)},
    };
    for (const auto& e : unreachable) {
        SCOPED_TRACE(e.name);
        const auto raw = run_exchange(child.port(), e);
        // A failed connection must still give the client a reply.
        EXPECT_FALSE(raw.empty());
        expect_no_secret(std::string("the reply to ") + e.name, raw);
    }
    const auto console = child.process().out() + child.process().err();
    // These two lines prove that the failures of both the local model and the upstream were
    // logged; without them a silent log would pass the search.
    EXPECT_NE(console.find("LLM request error: "), std::string::npos);
    EXPECT_NE(console.find("Stream upstream connection failed (model=ok): "), std::string::npos);
    expect_no_secret("the console", console);
    // Waits for a line of the last exchange, since the file is written from another thread and may
    // lag behind the replies.
    const auto file = log_files_with(dir.path(), "debug.log.", "Stream upstream connection failed");
    EXPECT_NE(file.find("Stream upstream connection failed"), std::string::npos);
    expect_no_secret("the log file", file);
}

}  // namespace
}  // namespace vestibar::test
