// The built program stopped by a signal while requests and streams are in flight: it refuses new
// connections, lets what is in flight finish within the grace and cuts the rest, logs both steps,
// writes out its log file and exits 0; a second signal ends it at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "support/chat_samples.hpp"
#include "support/client_connection.hpp"
#include "support/fake_http.hpp"
#include "support/vestibar_child.hpp"

namespace vestibar::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The model name says how the upstream answers: "stream-N-MS" streams N events MS milliseconds apart,
// "slow" answers a whole reply after a second.
void upstream_script(FakeConnection& c, const ReceivedRequest& r) {
    if (r.body.find("\"model\":\"slow\"") != std::string::npos) {
        std::this_thread::sleep_for(1s);
        c.write(http_reply(200, completion_body(3, 4)));
        return;
    }
    int events = 0;
    int pause_ms = 0;
    const auto at = r.body.find("\"model\":\"stream-");
    if (at == std::string::npos || std::sscanf(r.body.c_str() + at + 16, "%d-%d", &events, &pause_ms) != 2) {
        c.write(http_reply(500, "unexpected request"));
        return;
    }
    c.write(chunked_head(200));
    for (int i = 0; i < events && c.write(chunk(numbered_event(i))); ++i)
        std::this_thread::sleep_for(pause_ms * 1ms);
    c.write("0\r\n\r\n");
}

std::string expected_stream(int events) {
    std::string body;
    for (int i = 0; i < events; ++i) body += numbered_event(i);
    return body;
}

std::string stream_request(int events, int pause_ms) {
    return post_json_kept("/v1/chat/completions",
                          chat_body("stream-" + std::to_string(events) + "-" + std::to_string(pause_ms), "hi", true));
}

// A connection whose request is under way: its first event (or nothing, for a whole reply) has arrived.
ClientConnection started(std::uint16_t port, const std::string& request, bool stream) {
    ClientConnection conn(port);
    EXPECT_TRUE(conn.send(request));
    if (stream) EXPECT_TRUE(conn.read_until(numbered_event(0), scaled(10s)));
    return conn;
}

// Until a new connection is refused; false when one is still accepted after a second.
bool refuses_connections(std::uint16_t port) {
    for (int i = 0; i < 50; ++i) {
        const int fd = connect_loopback(port);
        if (fd < 0) return true;
        ::close(fd);
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::string log_files(const ScratchDir& dir, const std::string& prefix) {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().starts_with(prefix)) text += dir.read(entry.path().filename().string());
    return text;
}

ChildConfig drain_config(const FakeHttpServer& upstream, int grace_secs) {
    ChildConfig config(upstream.url() + "/v1", upstream.url() + "/v1/chat/completions");
    // The streams here outlast the default time limit of an upstream call.
    config.upstream_timeout_secs = 60;
    config.more_server_keys = "  shutdown-grace-secs: " + std::to_string(grace_secs) + "\n";
    config.log_file = "vestibar.log";
    return config;
}

TEST(Drain, InFlightWorkFinishesNewConnectionsAreRefusedAndTheExitIsClean) {
    constexpr int kEvents = 10;
    constexpr int kGraceSecs = 10;
    ScratchDir dir;
    FakeHttpServer upstream(upstream_script);
    VestibarChild child(dir, drain_config(upstream, kGraceSecs));
    ASSERT_TRUE(child.started()) << child.process().out() << child.process().err();
    const auto port = child.port();

    std::vector<ClientConnection> streams;
    for (int i = 0; i < 3; ++i) streams.push_back(started(port, stream_request(kEvents, 150), true));
    auto slow = started(port, post_json_kept("/v1/chat/completions", chat_body("slow", "hi"),
                                             "x-vestibar-bypass: true\r\n"),
                        false);
    ClientConnection idle(port);
    ASSERT_TRUE(idle.send(get_kept("/health")));
    ASSERT_TRUE(idle.read_reply());
    // Every request is under way when the signal comes.
    ASSERT_TRUE(upstream.wait_for_requests(4));

    const auto signalled = Clock::now();
    child.process().signal(SIGTERM);
    ASSERT_TRUE(child.process().wait_for_output("Received SIGTERM: no longer accepting connections", scaled(5s)));
    EXPECT_TRUE(refuses_connections(port));

    // The idle connection is closed at once, long before the streams end.
    bool idle_closed = false;
    EXPECT_EQ(idle.read_to_end(scaled(1s), &idle_closed), "");
    EXPECT_TRUE(idle_closed);

    auto whole = slow.read_reply(scaled(10s));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, completion_body(3, 4));
    EXPECT_EQ(whole->headers["connection"], "close");
    for (auto& stream : streams) {
        bool closed = false;
        const auto raw = stream.read_to_end(scaled(10s), &closed);
        EXPECT_TRUE(closed);
        // Byte for byte, with the end of the chunked body, and then the connection ends.
        const auto reply = parse_reply(raw, true);
        ASSERT_TRUE(reply) << raw;
        EXPECT_EQ(reply->body, expected_stream(kEvents));
        EXPECT_TRUE(raw.ends_with("0\r\n\r\n"));
    }

    const auto status = child.process().wait(scaled(std::chrono::seconds(kGraceSecs)));
    EXPECT_EQ(status, 0) << child.process().err();
    EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(kGraceSecs));
    const std::string last_line = "Every request and stream in flight finished; nothing was cut";
    EXPECT_NE(child.process().out().find(last_line), std::string::npos) << child.process().out();
    // The log file got every line before the exit.
    EXPECT_NE(log_files(dir, "vestibar.log.").find(last_line), std::string::npos);
}

// A stream that outlasts the drain is cut, once the grace passes or at a second signal, and the client
// sees its connection end without the end of the body.
TEST(Drain, AStreamLongerThanTheGraceIsCut) {
    struct Case {
        const char* name;
        int signal;
        int grace_secs;
        bool second_signal;
        int status;
        const char* logged;
    };
    const Case cases[] = {
        {"the grace passes", SIGTERM, 1, false, 0, "Grace of 1s passed; cut in flight: 0 requests, 1 streams"},
        {"a second signal", SIGINT, 30, true, 128 + SIGINT, "Received SIGINT while draining: exiting at once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        FakeHttpServer upstream(upstream_script);
        VestibarChild child(dir, drain_config(upstream, c.grace_secs));
        ASSERT_TRUE(child.started()) << child.process().out() << child.process().err();
        auto stream = started(child.port(), stream_request(300, 100), true);

        const auto signalled = Clock::now();
        child.process().signal(c.signal);
        ASSERT_TRUE(child.process().wait_for_output("Received ", scaled(5s)));
        if (c.second_signal) child.process().signal(c.signal);

        bool closed = false;
        const auto raw = stream.read_to_end(scaled(10s), &closed);
        EXPECT_TRUE(closed);
        EXPECT_FALSE(raw.ends_with("0\r\n\r\n")) << "a cut stream must not look complete";
        EXPECT_EQ(child.process().wait(scaled(5s)), c.status) << child.process().err();
        EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(c.grace_secs) + scaled(3s));
        EXPECT_NE(child.process().out().find(c.logged), std::string::npos) << child.process().out();
        EXPECT_NE(log_files(dir, "vestibar.log.").find(c.logged), std::string::npos);
    }
}

}  // namespace
}  // namespace vestibar::test
