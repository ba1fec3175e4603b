// The built program through a thousand rounds of faulty exchanges: its open descriptors and resident
// memory stay level, and its counters add up exactly to what the rounds did. And through twenty thousand
// model names: past the cap of /stats entries they cost no memory.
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

constexpr int kWarmUpRounds = 200;
constexpr int kRounds = 1000;

std::string model_of(const ReceivedRequest& r) {
    const auto at = r.body.find("\"model\":\"");
    if (at == std::string::npos) return {};
    const auto start = at + 9;
    return r.body.substr(start, r.body.find('"', start) - start);
}

// The upstream's behaviour is chosen by the model asked for.
void faulty_upstream(FakeConnection& c, const ReceivedRequest& r) {
    const auto model = model_of(r);
    if (model == "ok") {
        c.write(http_reply(200, completion_body(2, 1)));
    } else if (model == "cut") {
        const auto reply = http_reply(200, completion_body(9, 9));
        c.write(reply.substr(0, reply.size() / 2));
        c.reset();
    } else if (model == "malformed") {
        c.write("HTTP/1.1 2x0 Odd\r\n\r\n");
        c.close_after();
    } else if (model == "stream-cut") {
        c.write(chunked_head(200) + chunk(usage_event(1, 1)));
        c.reset();
    } else if (model == "stream-long") {
        c.write(chunked_head(200) + chunk(usage_event(5, 0)));
        for (int i = 0; i < 5000 && c.write(chunk("data: {}\n\n")); ++i) std::this_thread::sleep_for(1ms);
        c.close_after();
    } else {
        c.write(http_reply(500, "unexpected model"));
    }
}

void faulty_local_model(FakeConnection& c, const ReceivedRequest& r) {
    if (r.body.find("qq-arch") != std::string::npos) {
        c.write(classification_reply(R"({"intent":"ARCHITECTURE","confidence":0.9,"reasoning":"r"})"));
    } else {
        c.write("\x01\x02 garbage\r\n\r\n");
        c.close_after();
    }
}

std::string chat(std::string_view model, std::string_view text, std::string_view headers = "", bool stream = false) {
    return post_json("/v1/chat/completions", chat_body(model, text, stream), headers);
}

// One round: ten exchanges, seven of them faulty; the expected outcome of each is checked.
void one_round(std::uint16_t port, std::vector<std::string>& problems) {
    auto expect_status = [&](const char* what, const std::string& request, int status) {
        auto r = http_exchange(port, request);
        if (!r || r->status != status)
            problems.push_back(std::string(what) + ": " + (r ? std::to_string(r->status) + " " + r->body : "no reply"));
    };
    const std::string bypass = "x-vestibar-bypass: true\r\n";
    expect_status("upstream cuts the reply", chat("cut", "hi", bypass), 502);
    expect_status("malformed status line", chat("malformed", "hi", bypass), 502);
    expect_status("bypass", chat("ok", "hi", bypass), 200);
    expect_status("remote route", chat("ok", "qq-arch design", ""), 200);
    expect_status("local model garbage", chat("ok", "qq-garbage who are you"), 200);
    expect_status("bad JSON", post_json("/v1/chat/completions", "{\"model\":"), 400);
    expect_status("too large", "POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
                               "content-length: 3145728\r\n\r\n{\"model\"", 413);
    {
        bool closed = false;
        ClientConnection conn(port);
        conn.send(chat("stream-cut", "hi", "", true));
        const auto raw = conn.read_to_end(10s, &closed);
        if (!closed || raw.find(usage_event(1, 1)) == std::string::npos || raw.ends_with("0\r\n\r\n"))
            problems.push_back("cut stream: " + raw.substr(0, 200));
    }
    {
        ClientConnection conn(port);
        conn.send(chat("stream-long", "hi", "", true));
        if (!conn.read_until("data: {}")) problems.push_back("long stream did not start");
    }
    {
        ClientConnection conn(port);
        conn.send("POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\ncontent-");
    }
}

// Waits until the count of descriptors stops falling below `ceiling` or the time runs out.
std::size_t settled_descriptors(pid_t pid, std::size_t ceiling) {
    auto now = open_descriptors(pid);
    for (int i = 0; i < 300 && now > ceiling; ++i) {
        std::this_thread::sleep_for(10ms);
        now = open_descriptors(pid);
    }
    return now;
}

TEST(RepeatedFaults, DescriptorsAndMemoryStayLevelAndCountersAddUp) {
    ScratchDir dir;
    FakeHttpServer upstream(faulty_upstream);
    FakeHttpServer llm(faulty_local_model);
    ChildConfig config(upstream.url() + "/v1", llm.url() + "/v1/chat/completions");
    config.upstream_timeout_secs = 2;
    config.llm_timeout_secs = 2;
    VestibarChild child(dir, config);
    ASSERT_TRUE(child.started()) << child.process().out() << child.process().err();

    std::vector<std::string> problems;
    for (int i = 0; i < kWarmUpRounds; ++i) one_round(child.port(), problems);
    // Connections left behind by the last round close within moments; pooled ones may stay.
    std::this_thread::sleep_for(200ms);
    const auto fds_before = open_descriptors(child.pid());
    const auto rss_before = resident_kib(child.pid());

    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) one_round(child.port(), problems);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(problems.empty()) << problems.size() << " unexpected outcomes, first: " << problems.front();

    // Idle pooled connections (at most a few per event loop) may differ between the two samples.
    const auto fds_after = settled_descriptors(child.pid(), fds_before);
    const auto rss_after = resident_kib(child.pid());
    std::printf("[ figures  ] %d rounds of 10 exchanges in %.1f s; descriptors %zu -> %zu; resident %llu -> %llu KiB, "
                "peak %llu KiB\n",
                kRounds, took, fds_before, fds_after, static_cast<unsigned long long>(rss_before),
                static_cast<unsigned long long>(rss_after),
                static_cast<unsigned long long>(peak_resident_kib(child.pid())));
    EXPECT_LE(fds_after, fds_before + 4) << "descriptors leak";
    if (resident_size_is_telling) EXPECT_LT(rss_after, rss_before + 4 * 1024) << "memory grows with every round";

    const std::uint64_t rounds = kWarmUpRounds + kRounds;
    const auto s = stats_of(child.port());
    // Counted: the bypasses and the pipeline requests whatever their outcome, and the two streams.
    EXPECT_EQ(counter(s, {"requests_processed"}), 7 * rounds);
    // Recorded: only the bypass that got a reply; the remote route's JSON reply.
    expect_counters(s, {
        {{"remote", "bypass_requests"}, rounds},
        {{"remote", "requests"}, rounds},
        {{"remote", "input_tokens"}, 4 * rounds},
        {{"remote", "output_tokens"}, 2 * rounds},
        {{"remote", "stream_requests"}, 2 * rounds},
        {{"remote", "stream_input_tokens"}, 6 * rounds},
        {{"remote", "stream_output_tokens"}, rounds},
        {{"local", "requests"}, rounds},
        {{"local", "input_tokens_estimated"}, 5 * rounds},  // 22 bytes / 4
        {{"per_model", "ok", "requests"}, 2 * rounds},
        {{"per_model", "stream-cut", "stream_requests"}, rounds},
        {{"per_model", "cut", "requests"}, 0u},
        {{"per_model", "stream-long", "input_tokens"}, 5 * rounds},
    });
    EXPECT_FALSE(child.process().wait(0ms)) << "the server ended";
}

// Model names come from clients. Each name here is a kilobyte long and counted by its first 256 bytes (its
// number comes first), so ten thousand more entries would show as some more mebibytes.
TEST(ModelNames, PastTheCapOfStatsEntriesMoreNamesLeaveMemoryFlat) {
    ScratchDir dir;
    FakeHttpServer upstream(always(http_reply(200, completion_body(1, 1))));
    // The ledger's page cache fills as its rows come (bounded by SQLite's cache size) and would hide what this
    // measures: the counters' memory.
    ChildConfig config(upstream.url() + "/v1", upstream.url() + "/v1/chat/completions");
    config.more_sections = "ledger:\n  enabled: false\n";
    VestibarChild child(dir, config);
    ASSERT_TRUE(child.started()) << child.process().out() << child.process().err();

    const std::string stem(1024, 'n');
    ClientConnection conn(child.port());
    int failed = 0;
    auto ask_for_names = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            const auto request = post_json_kept("/v1/chat/completions", chat_body(std::to_string(i) + stem, "hi"),
                                                "x-vestibar-bypass: true\r\n");
            auto r = conn.send(request) ? conn.read_reply() : std::nullopt;
            failed += r && r->status == 200 ? 0 : 1;
        }
    };
    ask_for_names(0, 10'000);
    const auto at_cap = resident_kib(child.pid());
    ask_for_names(10'000, 20'000);
    const auto after = resident_kib(child.pid());
    ASSERT_EQ(failed, 0);
    std::printf("[ figures  ] resident after 10000 model names %llu KiB, after 20000 %llu KiB\n",
                static_cast<unsigned long long>(at_cap), static_cast<unsigned long long>(after));
    if (resident_size_is_telling) EXPECT_LT(after, at_cap + 2 * 1024) << "memory grows with every new name";

    // Ten thousand names of 256 bytes each: megabytes of /stats, slow to build under a sanitizer.
    const auto s = stats_of(child.port(), std::chrono::seconds(120));
    ASSERT_TRUE(s.is_object() && s.as_object().contains("per_model")) << "no /stats";
    EXPECT_EQ(s.at("per_model").as_object().size(), 10'000u);
    expect_counters(s, {
        {{"remote", "bypass_requests"}, 20'000u},
        {{"per_model", ("0" + stem).substr(0, 256), "requests"}, 1u},
        {{"per_model", "other", "requests"}, 10'001u},
    });
}

}  // namespace
}  // namespace vestibar::test
