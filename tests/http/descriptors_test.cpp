// The built program under a low limit of open files: once accepting fails it keeps serving the
// connections it has, waits without burning the processor, and accepts again when descriptors free up.
#include <gtest/gtest.h>

#include <thread>

#include "support/chat_samples.hpp"
#include "support/client_connection.hpp"
#include "support/fake_http.hpp"
#include "support/proc_info.hpp"
#include "support/vestibar_child.hpp"

namespace vestibar::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kFileLimit = 64;
constexpr int kCrowd = 100;  // more connections than the limit allows

TEST(DescriptorExhaustion, ServesWhatItHasDoesNotSpinAndRecovers) {
    ScratchDir dir;
    FakeHttpServer upstream(always(http_reply(200, completion_body(3, 1))));
    FakeHttpServer llm(always(classification_reply(R"({"intent":"SHELL","confidence":0.9,"reasoning":"r"})")));
    ChildConfig config(upstream.url() + "/v1", llm.url() + "/v1/chat/completions");
    config.max_open_files = kFileLimit;
    VestibarChild child(dir, config);
    ASSERT_TRUE(child.started()) << child.process().out() << child.process().err();

    const auto bypass = post_json_kept("/v1/chat/completions", chat_body("m", "hi"), "x-vestibar-bypass: true\r\n");
    // A client connection, with an idle upstream connection behind it, from before the shortage.
    ClientConnection kept(child.port());
    ASSERT_TRUE(kept.send(bypass));
    auto first = kept.read_reply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);

    // Each connection of the crowd asks for /health; those the server cannot accept wait in the backlog.
    std::vector<ClientConnection> crowd;
    for (int i = 0; i < kCrowd; ++i) {
        crowd.emplace_back(child.port());
        ASSERT_TRUE(crowd.back().connected()) << "connect " << i;
        ASSERT_TRUE(crowd.back().send(get_kept("/health")));
    }
    ASSERT_TRUE(child.process().wait_for_output("Failed to accept a connection: Too many open files", 10s))
        << child.process().out().substr(0, 2000);
    // A connection late in being sorted as served is only read later; nothing depends on the split.
    std::vector<std::size_t> answered, waiting;
    for (std::size_t i = 0; i < crowd.size(); ++i) {
        auto r = crowd[i].read_reply(answered.empty() ? 5s : 20ms);
        (r && r->status == 200 ? answered : waiting).push_back(i);
    }
    EXPECT_FALSE(answered.empty());
    ASSERT_FALSE(waiting.empty()) << "the limit was never reached";
    EXPECT_GE(open_descriptors(child.pid()), kFileLimit - 2);

    // Connections it has are served: the local route, and the bypass over the idle upstream connection.
    ASSERT_TRUE(kept.send(get_kept("/health")));
    auto health = kept.read_reply();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    ASSERT_TRUE(kept.send(bypass));
    auto relayed = kept.read_reply();
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->status, 200);
    EXPECT_EQ(relayed->body, completion_body(3, 1));

    // While the backlog stays full it waits between attempts: far from a whole processor over a second,
    // and one error line a second at most (two fit in a window of one second).
    const auto error_lines = [&] {
        const auto out = child.process().out();
        std::size_t n = 0;
        for (auto at = out.find("Failed to accept"); at != std::string::npos; at = out.find("Failed to accept", at + 1))
            ++n;
        return n;
    };
    const auto lines_before = error_lines();
    const auto cpu_before = cpu_time(child.pid());
    std::this_thread::sleep_for(1s);
    const auto used = cpu_time(child.pid()) - cpu_before;
    EXPECT_LT(used, 300ms) << "the server spins while it cannot accept";
    EXPECT_LE(error_lines() - lines_before, 2u) << "an error line for every failed attempt";
    std::printf("[ figures  ] processor time over 1 s without descriptors: %lld ms; %zu served, %zu waiting\n",
                static_cast<long long>(used.count()), answered.size(), waiting.size());

    // Freeing descriptors lets the waiting connections in, in the order they came. Each is closed once
    // served, so that the server's own descriptors decide nothing about the fresh connection after them.
    for (auto i : answered) crowd[i].close();
    for (auto i : waiting) {
        auto r = crowd[i].read_reply(10s);
        ASSERT_TRUE(r) << "connection " << i << " was never served";
        EXPECT_EQ(r->status, 200);
        crowd[i].close();
    }
    auto fresh = http_exchange(child.port(), get("/health"));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);
    const auto s = stats_of(child.port());
    expect_counters(s, {
        {{"requests_processed"}, 2u},
        {{"remote", "bypass_requests"}, 2u},
    });
    EXPECT_FALSE(child.process().wait(0ms)) << "the server ended";
}

}  // namespace
}  // namespace vestibar::test
