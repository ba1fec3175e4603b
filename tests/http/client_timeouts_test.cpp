// The built program against a crowd of clients that hold connections without finishing a request: each
// is disconnected by its time limit, however it trickles, while a normal client is served throughout,
// slow but steady bodies and streams with long pauses are not cut, and the server's descriptors come
// back to where they started.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/chat_samples.hpp"
#include "support/client_connection.hpp"
#include "support/fake_http.hpp"
#include "support/proc_info.hpp"
#include "support/vestibar_child.hpp"

namespace vestibar::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSilent = 500;
constexpr int kTricklers = 500;
constexpr int kIdle = 50;
constexpr int kStalledBodies = 50;
constexpr auto kTrickleEvery = 5s;
// Longer than one trickle step, so that a limit counted from byte to byte would never end a trickler.
constexpr int kHeaderSecs = 7;
constexpr int kBodySecs = 2;
constexpr int kIdleSecs = 2;

// Streams four events three seconds apart: each pause outlasts the body and idle limits, the whole
// stream the head limit.
void paused_stream(FakeConnection& c, const ReceivedRequest&) {
    c.write(chunked_head(200));
    for (int i = 0; i < 4; ++i) {
        if (i > 0) std::this_thread::sleep_for(3s);
        c.write(chunk(numbered_event(i)));
    }
    c.write("0\r\n\r\n");
}

// How many of the connections the server has closed without sending anything (more).
std::size_t ended_silently(std::vector<ClientConnection>& conns) {
    std::size_t n = 0;
    for (auto& c : conns) {
        bool closed = false;
        const auto bytes = c.read_once(0ms, closed);
        n += closed && bytes.empty() ? 1 : 0;
    }
    return n;
}

std::vector<ClientConnection> open_connections(std::uint16_t port, int n, const std::string& first_bytes) {
    std::vector<ClientConnection> conns;
    for (int i = 0; i < n; ++i) {
        conns.emplace_back(port);
        EXPECT_TRUE(conns.back().connected());
        if (!first_bytes.empty()) EXPECT_TRUE(conns.back().send(first_bytes));
    }
    return conns;
}

TEST(ClientTimeouts, SlowClientsAreDisconnectedWhileOthersAreServed) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * (kSilent + kTricklers))
        GTEST_SKIP() << "needs " << 2 * (kSilent + kTricklers) << " open files, the limit is " << files.rlim_cur;

    ScratchDir dir;
    FakeHttpServer upstream(paused_stream);
    ChildConfig config(upstream.url() + "/v1", upstream.url() + "/v1/chat/completions");
    config.upstream_timeout_secs = 60;
    config.max_open_files = 4096;
    config.more_server_keys = "  client-header-timeout-secs: " + std::to_string(kHeaderSecs) +
                              "\n  client-body-timeout-secs: " + std::to_string(kBodySecs) +
                              "\n  client-idle-timeout-secs: " + std::to_string(kIdleSecs) + "\n";
    VestibarChild child(dir, config);
    ASSERT_TRUE(child.started()) << child.process().out() << child.process().err();
    const auto port = child.port();
    // The connection of the start-up check closes within moments.
    std::this_thread::sleep_for(200ms);
    const auto fds_at_start = open_descriptors(child.pid());
    const auto ledger_files = [&] { return descriptors_naming(child.pid(), "ledger.sqlite3"); };
    const auto ledger_fds_at_start = ledger_files();

    // A normal client asks for /health every 100 ms throughout.
    std::atomic<bool> done{false};
    auto normal = std::async(std::launch::async, [&] {
        int served = 0, failed = 0;
        while (!done) {
            auto r = http_exchange(port, get("/health"), 2s);
            (r && r->status == 200 ? served : failed) += 1;
            std::this_thread::sleep_for(100ms);
        }
        return std::pair{served, failed};
    });
    ClientConnection stream(port);
    ASSERT_TRUE(stream.send(post_json_kept("/v1/chat/completions", chat_body("m", "hi", true))));
    // A body that comes one byte a second, slower in all than the body limit, faster than it from byte to byte.
    ClientConnection slow_body(port);
    ASSERT_TRUE(slow_body.send("POST /health HTTP/1.1\r\nhost: localhost\r\ncontent-length: 4\r\n\r\n"));
    auto body_trickle = std::async(std::launch::async, [&] {
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(1s);
            slow_body.send("b");
        }
    });

    const auto started = Clock::now();
    auto silent = open_connections(port, kSilent, "");
    auto tricklers = open_connections(port, kTricklers, "G");
    auto idle = open_connections(port, kIdle, get_kept("/health"));
    for (auto& c : idle) ASSERT_TRUE(c.read_reply());
    auto stalled = open_connections(port, kStalledBodies,
                                    "POST /health HTTP/1.1\r\nhost: localhost\r\ncontent-length: 100\r\n\r\n0123456789");

    // One more head byte each every five seconds. By the first, the idle connections and the stalled
    // bodies have met their two-second limits; the others have not met theirs.
    std::this_thread::sleep_until(started + kTrickleEvery);
    for (auto& c : tricklers) c.send("E");
    EXPECT_EQ(ended_silently(idle), static_cast<std::size_t>(kIdle));
    EXPECT_EQ(ended_silently(stalled), static_cast<std::size_t>(kStalledBodies));
    EXPECT_EQ(ended_silently(silent), 0u);
    EXPECT_EQ(ended_silently(tricklers), 0u);

    const auto until = started + std::chrono::seconds(kHeaderSecs) + scaled(5s);
    auto next_trickle = started + 2 * kTrickleEvery;
    std::size_t silent_closed = 0, tricklers_closed = 0;
    while (Clock::now() < until && (silent_closed < kSilent || tricklers_closed < kTricklers)) {
        if (Clock::now() >= next_trickle) {
            for (auto& c : tricklers) c.send("E");
            next_trickle += kTrickleEvery;
        }
        std::this_thread::sleep_for(100ms);
        silent_closed = ended_silently(silent);
        tricklers_closed = ended_silently(tricklers);
    }
    EXPECT_EQ(silent_closed, static_cast<std::size_t>(kSilent));
    EXPECT_EQ(tricklers_closed, static_cast<std::size_t>(kTricklers));
    const auto took = std::chrono::duration<double>(Clock::now() - started).count();

    body_trickle.get();
    auto answered = slow_body.read_reply(scaled(5s));
    ASSERT_TRUE(answered) << "a slow but steady body was cut";
    EXPECT_EQ(answered->status, 200);
    bool stream_closed = false;
    const auto raw = stream.read_to_end(scaled(15s), &stream_closed);
    auto streamed = parse_reply(raw, true);
    ASSERT_TRUE(streamed) << "a stream with long pauses was cut: " << raw;
    EXPECT_EQ(streamed->body, numbered_event(0) + numbered_event(1) + numbered_event(2) + numbered_event(3));

    done = true;
    const auto [served, failed] = normal.get();
    EXPECT_EQ(failed, 0);
    EXPECT_GT(served, 50);

    // Back to the start, but for the upstream connection the stream left in the pool.
    silent.clear();
    tricklers.clear();
    idle.clear();
    stalled.clear();
    stream.close();
    slow_body.close();
    // The ledger's writer opens its file (and the log beside it) with the first row, the stream's.
    const auto pooled = static_cast<std::size_t>(upstream.connections_accepted() - upstream.connections_closed());
    const auto expected = [&] { return fds_at_start - ledger_fds_at_start + pooled + ledger_files(); };
    auto fds = open_descriptors(child.pid());
    for (int i = 0; i < 300 && fds != expected(); ++i) {
        std::this_thread::sleep_for(10ms);
        fds = open_descriptors(child.pid());
    }
    EXPECT_EQ(fds, expected());
    std::printf("[ figures  ] %d silent and %d trickling connections closed after %.1f s; %d health checks "
                "served meanwhile; descriptors %zu at start, %zu at the end\n",
                kSilent, kTricklers, took, served, fds_at_start, fds);
}

}  // namespace
}  // namespace vestibar::test
