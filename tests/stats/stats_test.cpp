/*
 * Checks the JSON that stats_body builds from a Stats, a request count and a Config, and that the
 * shared wrappers lose no update made from several threads. The body tests fill a Stats through
 * its record and add calls, then either search the text for an exact fragment or parse it and hand
 * key paths with expected numbers to test::expect_counters. Recording a stream or a bypass counts
 * the request alone, so its tokens come from a separate add call with the same model name.
 */
#include "stats/stats.hpp"

#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "support/chat_samples.hpp"

namespace vestibar {
namespace {

namespace bj = boost::json;

// The two flags hold opposite values, so a body that swapped them would fail the byte-exact test.
// The addresses are echoed as "upstream" and "local_llm".
Config test_config() {
    Config config;
    config.server.upstream_url = "http://upstream.test/v1";
    config.llm.endpoint = "http://127.0.0.1:9999/v1/chat/completions";
    config.image_pipeline.enabled = false;
    config.tool_execution.enabled = true;
    return config;
}

// parse throws on text that is not one JSON value, which fails the calling test, so callers need
// no check of their own.
bj::value parsed_body(const Stats& stats, std::uint64_t requests = 0) {
    return bj::parse(stats_body(stats, requests, test_config()));
}

// Every object's members must come out in ascending byte order (parse keeps the written order).
void expect_sorted_keys(const bj::value& v, const std::string& where) {
    if (v.is_array()) {
        for (const auto& e : v.as_array()) expect_sorted_keys(e, where + "[]");
    }
    // An array's elements are done by now and a scalar has no keys, so both end here.
    if (!v.is_object()) return;
    std::string_view previous;
    bool first = true;
    for (const auto& kv : v.as_object()) {
        // The flag is needed because an empty previous is not less than an empty first key.
        // string_view compares chars as unsigned bytes, so a name that starts with a non-ASCII
        // character sorts after the ASCII ones.
        if (!first) EXPECT_LT(previous, std::string_view(kv.key())) << "in " << where;
        previous = kv.key();
        first = false;
        expect_sorted_keys(kv.value(), where + "." + std::string(kv.key()));
    }
}

TEST(StatsBody, EmptyStatsAreByteExact) {
    // Zero counters and the empty per_model are written out, not left out. The comparison also
    // fixes the key order and the absence of spaces.
    EXPECT_EQ(stats_body(Stats{}, 0, test_config()),
              R"({"image_pipeline_enabled":false,"local":{"input_tokens_estimated":0,"requests":0},)"
              R"("local_llm":"http://127.0.0.1:9999/v1/chat/completions","per_model":{},)"
              R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
              R"("stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":0,)"
              R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
              R"("requests_processed":0,"tool_execution_enabled":true,"upstream":"http://upstream.test/v1"})");
}

TEST(StatsBody, ModelEntryIsByteExact) {
    Stats stats;
    stats.record_remote("gpt", 4, 6);
    // Raises stream_requests but not requests, so both stand at 1 below, while the total is 4 + 6
    // = 10.
    stats.record_stream("gpt");
    const std::string body = stats_body(stats, 2, test_config());
    EXPECT_NE(body.find(R"("per_model":{"gpt":{"input_tokens":4,"output_tokens":6,"requests":1,)"
                        R"("stream_requests":1,"total_tokens":10}},)"),
              std::string::npos)
        << body;
}

// The local model's counters appear only when it answers the local route, and count nothing per model.
TEST(StatsBody, LocalModelCountersShowOnlyWhenTheLocalModelAnswers) {
    Stats stats;
    stats.record_local_answer(6);
    stats.add_local_model_usage(30, 12);
    stats.local_fallbacks = 2;
    // With the default routing the three model fields are left out although their counters are
    // set.
    const std::string fixed = stats_body(stats, 3, test_config());
    EXPECT_NE(fixed.find(R"("local":{"input_tokens_estimated":6,"requests":1},)"), std::string::npos) << fixed;

    auto config = test_config();
    // Only the config changes, and the same Stats now shows 30, 12 and 2: the choice is made when
    // the body is built, not when the counts are recorded.
    config.routing.local_answer = LocalAnswer::model;
    const std::string model = stats_body(stats, 3, config);
    EXPECT_NE(model.find(R"("local":{"input_tokens_estimated":6,"model_input_tokens":30,"model_output_tokens":12,)"
                         R"("requests":1,"upstream_fallbacks":2},)"),
              std::string::npos)
        << model;
    EXPECT_NE(model.find(R"("per_model":{},)"), std::string::npos) << model;
}

TEST(StatsBody, StreamUsageShowsInRemoteAndModel) {
    Stats stats;
    stats.record_stream("m");
    // The remote group keeps streamed tokens in fields of their own and adds them to its totals,
    // 10 + 5 = 15. A model's entry has no such fields, so there they go into input_tokens and
    // output_tokens.
    stats.add_stream_usage("m", 10, 5);
    const bj::value body = parsed_body(stats);
    test::expect_counters(body, {
        {{"remote", "stream_requests"}, 1u},
        {{"remote", "stream_input_tokens"}, 10u},
        {{"remote", "stream_output_tokens"}, 5u},
        {{"remote", "total_input_tokens"}, 10u},
        {{"remote", "total_output_tokens"}, 5u},
        {{"remote", "total_tokens"}, 15u},
        {{"remote", "requests"}, 0u},
        {{"per_model", "m", "stream_requests"}, 1u},
        {{"per_model", "m", "requests"}, 0u},
        {{"per_model", "m", "input_tokens"}, 10u},
        {{"per_model", "m", "output_tokens"}, 5u},
        {{"per_model", "m", "total_tokens"}, 15u},
    });
}

TEST(StatsBody, BypassCountsTokensAsRemoteButNotAsPipelineRequest) {
    Stats stats;
    stats.record_bypass("m");
    // Bypass tokens land in the same remote fields as those of record_remote, but the request goes
    // to bypass_requests. The model's own requests does count it: 1 there against 0 in remote.
    stats.add_bypass_usage("m", 7, 3);
    const bj::value body = parsed_body(stats);
    test::expect_counters(body, {
        {{"remote", "bypass_requests"}, 1u},
        {{"remote", "requests"}, 0u},
        {{"remote", "input_tokens"}, 7u},
        {{"remote", "output_tokens"}, 3u},
        {{"remote", "total_tokens"}, 10u},
        {{"per_model", "m", "requests"}, 1u},
        {{"per_model", "m", "input_tokens"}, 7u},
        {{"per_model", "m", "output_tokens"}, 3u},
    });
}

TEST(StatsBody, TotalsAddNonStreamingAndStreamedTokens) {
    Stats stats;
    stats.record_remote("a", 100, 20);
    stats.record_stream("b");
    stats.add_stream_usage("b", 3, 4);
    stats.record_local_answer(9);
    stats.record_local_answer(2);
    const bj::value body = parsed_body(stats, 5);
    // Input is 100 + 3 = 103 and output 20 + 4 = 24, together 127; the local 9 + 2 = 11 stays out
    // of them. requests_processed is the argument 5, not the four requests recorded above.
    test::expect_counters(body, {
        {{"remote", "requests"}, 1u},
        {{"remote", "total_input_tokens"}, 103u},
        {{"remote", "total_output_tokens"}, 24u},
        {{"remote", "total_tokens"}, 127u},
        {{"local", "requests"}, 2u},
        {{"local", "input_tokens_estimated"}, 11u},
        {{"requests_processed"}, 5u},
    });
    // Local answers are not counted per model.
    EXPECT_EQ(body.at("per_model").as_object().size(), 2u);
}

TEST(StatsBody, ModelNamesAreDistinctByCaseAndSortedByByte) {
    Stats stats;
    // Recorded out of order. The expected order follows the first bytes: G is 0x47, Z 0x5a, a
    // 0x61, g 0x67, then 0xc3. The name with a quote must also survive escaping and parsing.
    for (const char* name : {"gpt-4o", "\xc3\xa9t\xc3\xa9", "GPT-4o", "a\"b", "Z"}) stats.record_stream(name);
    const std::string text = stats_body(stats, 0, test_config());
    const bj::value body = bj::parse(text);
    std::vector<std::string> names;
    for (const auto& kv : body.at("per_model").as_object()) names.emplace_back(kv.key());
    EXPECT_EQ(names, (std::vector<std::string>{"GPT-4o", "Z", "a\"b", "gpt-4o", "\xc3\xa9t\xc3\xa9"}));
    expect_sorted_keys(body, "body");
}

TEST(StatsBody, EveryObjectIsSortedWithManyModels) {
    Stats stats;
    // Counting down keeps insertion order from passing as sorted order. Byte order is not numeric
    // order either: model-10 comes before model-2. The bypass call reuses the entry just made, so
    // the size stays 1000.
    for (int i = 999; i >= 0; --i) {
        const std::string name = "model-" + std::to_string(i);
        stats.record_remote(name, i, 1);
        if (i % 3 == 0) stats.record_bypass(name);
    }
    const bj::value body = parsed_body(stats);
    EXPECT_EQ(body.at("per_model").as_object().size(), 1000u);
    expect_sorted_keys(body, "body");
}

// Names come from clients: past the cap they share one entry, and the names that have one keep counting.
TEST(StatsBody, ModelEntriesStopAtTheCapAndTheRestCountAsOther) {
    Stats stats;
    for (int i = 0; i < 20'000; ++i) {
        const std::string name = "model-" + std::to_string(i);
        stats.record_remote(name, 2, 1);
        stats.record_stream(name);
        stats.add_stream_usage(name, 1, 0);
    }
    stats.record_bypass("model-0");
    ASSERT_EQ(stats.per_model.size(), kMaxModelEntries);
    // One of the entries is the shared one, so one fewer has a name of its own. With model-9998
    // the last of these, 9,999 names have entries and the other 10,001 are folded together, with
    // input (2 + 1) * 10,001 = 30,003.
    const auto named = static_cast<std::uint64_t>(kMaxModelEntries - 1);
    const auto others = 20'000 - named;
    // model-0 got its entry before the cap was reached, so the late bypass still finds it:
    // requests 1 + 1 = 2, input 2 + 1 = 3.
    EXPECT_EQ(stats.per_model.at("model-0"), (ModelStats{2, 3, 1, 1}));
    EXPECT_EQ(stats.per_model.at("model-9998"), (ModelStats{1, 3, 1, 1}));
    EXPECT_FALSE(stats.per_model.contains("model-9999"));
    EXPECT_EQ(stats.per_model.at(std::string(kOtherModels)), (ModelStats{others, 3 * others, others, others}));
    // The overall counters miss nothing.
    EXPECT_EQ(stats.remote_requests, 20'000u);
    EXPECT_EQ(stats.stream_requests, 20'000u);
}

TEST(SharedCounters, ConcurrentUpdatesAreAllCounted) {
    SharedStats stats;
    SharedCounter requests;
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread runs. The references
        // stay valid because the threads are joined before those locals go away.
        threads.emplace_back([&, t] {
            const std::string model = t % 2 ? "odd" : "even";
            for (int i = 0; i < kEach; ++i) {
                requests.increment();
                stats.update([&](Stats& s) {
                    s.record_stream(model);
                    s.add_stream_usage(model, 1, 2);
                });
                (void)stats.read([](const Stats& s) { return s.stream_requests; });
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(requests.get(), std::uint64_t{kThreads * kEach});
    // The lambda returns Stats by value, so the checks below work on a copy. 4 * 5000 gives 20,000
    // streams, two output tokens each give 40,000, and two threads per name give each model
    // 10,000.
    const Stats snapshot = stats.read([](const Stats& s) { return s; });
    EXPECT_EQ(snapshot.stream_requests, std::uint64_t{kThreads * kEach});
    EXPECT_EQ(snapshot.stream_output_tokens, std::uint64_t{2 * kThreads * kEach});
    EXPECT_EQ(snapshot.per_model.at("odd").stream_requests, std::uint64_t{kThreads / 2 * kEach});
    EXPECT_EQ(snapshot.per_model.at("even").input_tokens, std::uint64_t{kThreads / 2 * kEach});
}

}  // namespace
}  // namespace vestibar
