// The Server-Timing header of chat-completion replies, against a fake upstream and a fake local model that
// take a known time to answer, and the arithmetic behind it.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "api/chat_trace.hpp"
#include "support/chat_samples.hpp"
#include "support/fake_http.hpp"
#include "support/http_call.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"

namespace vestibar::test {
namespace {

using namespace std::chrono_literals;

// "vestibar;dur=0.31, classify;dur=1.92" as name -> milliseconds; empty when a part does not parse.
std::map<std::string, double> timing_parts(const std::string& header) {
    std::map<std::string, double> parts;
    std::size_t at = 0;
    while (at < header.size()) {
        auto end = header.find(", ", at);
        if (end == std::string::npos) end = header.size();
        const std::string part = header.substr(at, end - at);
        const auto dur = part.find(";dur=");
        if (dur == std::string::npos) return {};
        parts[part.substr(0, dur)] = std::stod(part.substr(dur + 5));
        at = end + 2;
    }
    return parts;
}

// Answers after `delay`, with a whole reply or with a stream head followed, `body_delay` later, by events.
FakeHttpServer::Script after(std::chrono::milliseconds delay, std::string reply) {
    return [delay, reply](FakeConnection& c, const ReceivedRequest&) {
        std::this_thread::sleep_for(delay);
        c.write(reply);
    };
}

TEST(ServerTiming, NamesEachPartWithItsWaitInMilliseconds) {
    const auto model_wait = 150ms, upstream_wait = 250ms;
    // Generous upper bounds: the figures must hold each wait, not more than a loaded machine adds to it.
    const auto slack = scaled(400ms).count();
    const auto classification = R"({"intent":"ARCHITECTURE","confidence":0.9,"reasoning":"r"})";
    FakeHttpServer llm(after(model_wait, classification_reply(classification)));
    FakeHttpServer upstream(after(upstream_wait, http_reply(200, completion_body(7, 3))));
    FakeHttpServer streaming([](FakeConnection& c, const ReceivedRequest&) {
        std::this_thread::sleep_for(200ms);
        c.write(chunked_head(200));
        std::this_thread::sleep_for(600ms);
        c.write(chunk(usage_event(4, 2)));
        c.write("0\r\n\r\n");
    });
    TestServer server(test_config(upstream.url() + "/v1", llm.url()));
    TestServer stream_server(test_config(streaming.url() + "/v1", llm.url()));

    struct Case {
        std::string name;
        std::uint16_t port;
        std::string request;
        std::map<std::string, double> at_least;  // each part named, and the least it must show
        double most_upstream;
    } cases[] = {
        {"pipeline to the upstream", server.port(), post_json("/v1/chat/completions", chat_body("m", "design a cache")),
         {{"vestibar", 0}, {"classify", 150}, {"upstream", 250}}, 250.0 + slack},
        {"bypass", server.port(),
         post_json("/v1/chat/completions", chat_body("m", "design a cache"), "x-vestibar-bypass: true\r\n"),
         {{"vestibar", 0}, {"upstream", 250}}, 250.0 + slack},
        // A stream's header goes with its head: its upstream part is the wait for the upstream's head only.
        {"stream", stream_server.port(), post_json("/v1/chat/completions", chat_body("m", "hi", true)),
         {{"vestibar", 0}, {"upstream", 200}}, 200.0 + std::min<double>(slack, 550)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = http_exchange(c.port, c.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        const auto parts = timing_parts(r->headers["server-timing"]);
        ASSERT_EQ(parts.size(), c.at_least.size()) << r->headers["server-timing"];
        for (const auto& [name, least] : c.at_least) {
            ASSERT_TRUE(parts.contains(name)) << name;
            EXPECT_GE(parts.at(name), least) << name;
        }
        EXPECT_LE(parts.at("upstream"), c.most_upstream);
        if (parts.contains("classify")) EXPECT_LE(parts.at("classify"), 150.0 + slack);
        // Vestibar's own time leaves both waits out.
        EXPECT_LT(parts.at("vestibar"), static_cast<double>(slack));
    }
}

TEST(ServerTiming, OwnTimeIsTheTotalLessTheWaitsAndNeverNegative) {
    EXPECT_EQ(own_time(10ms, 4ms), 6ms);
    EXPECT_EQ(own_time(4ms, 4ms), 0ms);
    EXPECT_EQ(own_time(3ms, 4ms), 0ms);  // waits measured apart may add up past the total
}

TEST(ServerTiming, HeaderValueHasTwoDecimalsAndLeavesOutWhatDidNotHappen) {
    EXPECT_EQ(server_timing_value(305us, 1919999ns, 35400us),
              "vestibar;dur=0.31, classify;dur=1.92, upstream;dur=35.40");
    EXPECT_EQ(server_timing_value(0ns, std::nullopt, 120s), "vestibar;dur=0.00, upstream;dur=120000.00");
    EXPECT_EQ(server_timing_value(4ns, std::nullopt, std::nullopt), "vestibar;dur=0.00");
}

}  // namespace
}  // namespace vestibar::test
