#include "stats/sse_tap.hpp"
#include "stats/usage.hpp"

#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vestibar {
namespace {

using Counts = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

std::string usage_event(std::uint64_t in, std::uint64_t out) {
    return R"(data: {"id":"c1","choices":[],"usage":{"prompt_tokens":)" + std::to_string(in) +
           R"(,"completion_tokens":)" + std::to_string(out) + R"(,"total_tokens":)" + std::to_string(in + out) +
           "}}\n";
}

constexpr std::string_view kDelta =
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi \\\"there\\\"\\n\"}}],\"usage\":null}\n";

struct SseUsageCase {
    std::string payload;
    Counts expected;
};

TEST(SseUsage, ReadsOnlyTopLevelUsageWithIntegerCounts) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::vector<SseUsageCase> cases = {
        {R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", std::pair{10ull, 5ull}},
        {R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})", std::pair{0ull, 0ull}},
        {R"({"usage":{"completion_tokens":18446744073709551615,"prompt_tokens":9223372036854775808}})",
         std::pair{9223372036854775808ull, max}},
        {" \t{\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\r\n ", std::pair{1ull, 2ull}},
        // Nested members beside the counts do not disturb them.
        {R"({"usage":{"details":{"prompt_tokens":99,"x":[{"completion_tokens":98}]},"prompt_tokens":2,)"
         R"("completion_tokens":3}})",
         std::pair{2ull, 3ull}},
        // Escaped key spellings are the same keys.
        {R"({"\u0075sage":{"prompt_tokens":4,"completion_t\u006fkens":5}})", std::pair{4ull, 5ull}},
        // A repeated member replaces the earlier one.
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":null})", std::nullopt},
        {R"({"usage":null,"usage":{"prompt_tokens":1,"completion_tokens":2}})", std::pair{1ull, 2ull}},
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":2,"prompt_tokens":"1"}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":1}})", std::nullopt},
        {R"({"usage":{"completion_tokens":1}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":5}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":1e1,"completion_tokens":5}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":-1,"completion_tokens":5}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":5}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":"10","completion_tokens":5}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":null,"completion_tokens":5}})", std::nullopt},
        {R"({"usage":null})", std::nullopt},
        {R"({"usage":[10,5]})", std::nullopt},
        {R"({"usage":"prompt_tokens"})", std::nullopt},
        // Only the top-level "usage" counts.
        {R"({"choices":[{"usage":{"prompt_tokens":1,"completion_tokens":2}}]})", std::nullopt},
        {R"({"x":{"usage":{"prompt_tokens":1,"completion_tokens":2}}})", std::nullopt},
        {R"({"x":{"prompt_tokens":1,"completion_tokens":2},"usage":{}})", std::nullopt},
        {R"([{"usage":{"prompt_tokens":1,"completion_tokens":2}}])", std::nullopt},
        // Not one JSON value.
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":2}} x)", std::nullopt},
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":2}}{})", std::nullopt},
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":2})", std::nullopt},
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":2},})", std::nullopt},
        {"{\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2},\"s\":\"\xff\"}", std::nullopt},
        {"[DONE]", std::nullopt},
        {"", std::nullopt},
        // The Responses API's forms are read for relayed streams only.
        {R"({"response":{"usage":{"input_tokens":1,"output_tokens":2}}})", std::nullopt},
        {R"({"usage":{"input_tokens":1,"output_tokens":2}})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(usage_from_sse_payload(c.payload), c.expected) << c.payload;
}

TEST(SseUsage, DeepNestingIsRejectedWithoutCrashing) {
    const std::string deep = R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"x":)" +
                             std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(usage_from_sse_payload(deep), std::nullopt);
    const std::string unclosed = R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"x":)" +
                                 std::string(100000, '{');
    EXPECT_EQ(usage_from_sse_payload(unclosed), std::nullopt);
    // Moderate nesting elsewhere in the event is still fine.
    const std::string moderate = R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"x":)" +
                                 std::string(60, '[') + std::string(60, ']') + "}";
    EXPECT_EQ(usage_from_sse_payload(moderate), (Counts{std::pair{1ull, 2ull}}));
}

class SseTapTest : public ::testing::Test {
protected:
    SharedStats stats;
    SseTap tap{"gpt-x", stats};

    Stats snapshot() const {
        return stats.read([](const Stats& s) { return s; });
    }
    void feed(std::initializer_list<std::string_view> chunks) {
        for (auto chunk : chunks) tap.on_chunk(chunk);
    }
    void expect_counts(std::uint64_t in, std::uint64_t out) const {
        const Stats s = snapshot();
        EXPECT_EQ(s.stream_input_tokens, in);
        EXPECT_EQ(s.stream_output_tokens, out);
        if (in == 0 && out == 0) {
            EXPECT_TRUE(s.per_model.empty());
            return;
        }
        ASSERT_EQ(s.per_model.count("gpt-x"), 1u);
        EXPECT_EQ(s.per_model.at("gpt-x"), (ModelStats{0, in, out, 0}));
    }
};

TEST_F(SseTapTest, UsageSplitAcrossChunksCountsOnceAfterTheLineEnds) {
    const std::string event = usage_event(10, 5);
    const std::size_t half = event.size() / 2;
    tap.on_chunk(std::string_view(event).substr(0, half));
    expect_counts(0, 0);
    tap.on_chunk(std::string_view(event).substr(half));
    expect_counts(10, 5);
    tap.on_chunk("data: [DONE]\n\n");
    expect_counts(10, 5);
}

TEST_F(SseTapTest, CarriageReturnBeforeLineFeedIsNotPartOfTheLine) {
    std::string event = usage_event(3, 4);
    event.insert(event.size() - 1, "\r");
    feed({event, "\r\n"});
    expect_counts(3, 4);
}

TEST_F(SseTapTest, OnlyDataLinesWithOneSpaceAfterTheColonAreRead) {
    const std::string json = R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})";
    feed({"data:" + json + "\n",            // no space: not a data line
          "Data: " + json + "\n",           // prefix is case-sensitive
          "event: usage\n",                 // other fields are skipped
          ": data: " + json + "\n",         // a comment line
          "data: [DONE]\n", "data:[DONE]\n", "data: [DONE] \n", "data \n", "\n", "\r\n",
          "data: " + json + "\r\r\n"});     // a second CR is the payload's, and JSON allows it
    expect_counts(1, 1);
    feed({"data:  " + json + "\n"});  // extra blank belongs to the payload
    expect_counts(2, 2);
}

TEST_F(SseTapTest, FinalEventWithoutLineFeedIsNotCounted) {
    std::string event = usage_event(10, 5);
    event.pop_back();
    feed({std::string(kDelta), event});
    expect_counts(0, 0);
}

TEST_F(SseTapTest, ZeroUsageLeavesNoTraceAndIncompleteUsageIsIgnored) {
    feed({usage_event(0, 0), "data: {\"usage\":{\"prompt_tokens\":5}}\n",
          "data: {\"usage\":{\"prompt_tokens\":12.0,\"completion_tokens\":3}}\n"});
    expect_counts(0, 0);
    feed({usage_event(0, 2)});
    expect_counts(0, 2);
}

TEST_F(SseTapTest, EveryUsageEventIsCounted) {
    std::string stream;
    for (int i = 0; i < 3; ++i) stream += std::string(kDelta) + usage_event(2, 1);
    feed({stream, "data: [DONE]\n\n"});
    expect_counts(6, 3);
    const Stats s = snapshot();
    EXPECT_EQ(s.stream_requests, 0u);  // requests are counted by the caller, not by the tap
    EXPECT_EQ(s.remote_input_tokens, 0u);
}

// A relayed Responses API stream counts where the tap is told to: as the bypass's usage.
TEST(SseTapCounter, ARelayedStreamAddsItsUsageAsTheBypassDoes) {
    SharedStats stats;
    SseTap tap("gpt-r", stats, &Stats::add_bypass_usage, UsageShapes::any);
    tap.on_chunk("event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"usage\":null}}\n\n"
                 "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":"
                 "{\"input_tokens\":7,\"output_tokens\":3,\"total_tokens\":10}}}\n\n");
    EXPECT_EQ(tap.input_tokens(), 7u);
    EXPECT_EQ(tap.output_tokens(), 3u);
    const Stats s = stats.read([](const Stats& st) { return st; });
    EXPECT_EQ(s.remote_input_tokens, 7u);
    EXPECT_EQ(s.remote_output_tokens, 3u);
    EXPECT_EQ(s.stream_input_tokens, 0u);
    EXPECT_EQ(s.per_model.at("gpt-r"), (ModelStats{0, 7, 3, 0}));
}

TEST_F(SseTapTest, OverlongUnfinishedLineIsDroppedAndItsEndReadAsANewLine) {
    // 70,000 bytes of one line: dropped, so the next bytes start a line of their own.
    const std::string head = "data: {\"pad\":\"";
    feed({head + std::string(70000 - head.size(), 'x')});
    feed({usage_event(1, 1)});
    expect_counts(1, 1);
    // The same bound when the line grows over several chunks.
    feed({head + std::string(40000, 'x'), std::string(40000, 'x')});
    feed({usage_event(1, 1)});
    expect_counts(2, 2);
}

TEST_F(SseTapTest, UnfinishedLineOfExactlyTheBoundIsKept) {
    const std::string head = R"(data: {"usage":{"prompt_tokens":7,"completion_tokens":8},"pad":")";
    const std::string tail = "\"}\n";
    for (std::size_t length : {SseTap::max_unfinished_line, SseTap::max_unfinished_line + 1}) {
        const std::string unfinished = head + std::string(length - head.size(), 'x');
        ASSERT_EQ(unfinished.size(), length);
        // Once as a chunk's tail, once grown over two chunks.
        feed({"\n", unfinished, tail});
        feed({"\n", std::string_view(unfinished).substr(0, 1000), std::string_view(unfinished).substr(1000), tail});
    }
    expect_counts(14, 16);
}

TEST_F(SseTapTest, ShortLinesAndEmptyChunksAreHarmless) {
    feed({"", "d", "", "a", "ta", ": ", "", usage_event(1, 2).substr(6), "", "\n", "\r\n\n"});
    expect_counts(1, 2);
}

// Where the chunk boundaries fall must not change what is counted.
TEST(SseTapSplits, AnySplitCountsTheSameAsTheWholeStream) {
    std::string stream = ": keep-alive\r\n\r\n";
    for (int i = 1; i <= 4; ++i) {
        stream += std::string(kDelta);
        stream += "event: x\n";
        stream += usage_event(i, 10 * i);
        stream += "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1.5}}\r\n";
    }
    stream += "data: [DONE]\r\n\r\n";

    auto run = [&](const std::vector<std::size_t>& cuts) {
        SharedStats stats;
        SseTap tap("m", stats);
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            tap.on_chunk(std::string_view(stream).substr(from, cut - from));
            from = cut;
        }
        tap.on_chunk(std::string_view(stream).substr(from));
        return stats.read([](const Stats& s) { return std::pair{s.stream_input_tokens, s.stream_output_tokens}; });
    };

    const auto whole = run({});
    EXPECT_EQ(whole, (std::pair<std::uint64_t, std::uint64_t>{10, 100}));

    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < stream.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(run(every_byte), whole);

    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0;;) {
            at += 1 + rng() % 40;
            if (at >= stream.size()) break;
            cuts.push_back(at);
        }
        EXPECT_EQ(run(cuts), whole) << "round " << round;
    }
}

}  // namespace
}  // namespace vestibar
