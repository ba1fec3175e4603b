#include "stats/sse_tap.hpp"
#include "stats/token_usage_printer.hpp"
#include "stats/usage.hpp"

#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vestibar {
namespace {

using Counts = std::pair<std::uint64_t, std::uint64_t>;

// The input and output counts of one event's payload read alone.
Counts event_counts(std::string_view payload) {
    UsageReading reading;
    reading.read_event(payload);
    const TokenUsage t = reading.tokens();
    return {t.input, t.output};
}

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

// Each count stands alone: one that is not an integer count is as if absent, and leaves the others.
TEST(SseUsage, ReadsOnlyTopLevelUsageWithIntegerCounts) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::vector<SseUsageCase> cases = {
        {R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", Counts{10, 5}},
        {R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})", Counts{0, 0}},
        {R"({"usage":{"completion_tokens":18446744073709551615,"prompt_tokens":9223372036854775808}})",
         Counts{9223372036854775808ull, max}},
        {" \t{\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\r\n ", Counts{1, 2}},
        // Nested members beside the counts do not disturb them.
        {R"({"usage":{"details":{"prompt_tokens":99,"x":[{"completion_tokens":98}]},"prompt_tokens":2,)"
         R"("completion_tokens":3}})",
         Counts{2, 3}},
        // Escaped key spellings are the same keys.
        {R"({"\u0075sage":{"prompt_tokens":4,"completion_t\u006fkens":5}})", Counts{4, 5}},
        // A repeated member replaces the earlier one.
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":null})", Counts{0, 0}},
        {R"({"usage":null,"usage":{"prompt_tokens":1,"completion_tokens":2}})", Counts{1, 2}},
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":2,"prompt_tokens":"1"}})", Counts{0, 2}},
        {R"({"usage":{"prompt_tokens":1}})", Counts{1, 0}},
        {R"({"usage":{"completion_tokens":1}})", Counts{0, 1}},
        {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":5}})", Counts{0, 5}},
        {R"({"usage":{"prompt_tokens":1e1,"completion_tokens":5}})", Counts{0, 5}},
        {R"({"usage":{"prompt_tokens":-1,"completion_tokens":5}})", Counts{0, 5}},
        {R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":5}})", Counts{0, 5}},
        {R"({"usage":{"prompt_tokens":"10","completion_tokens":5}})", Counts{0, 5}},
        {R"({"usage":{"prompt_tokens":null,"completion_tokens":5}})", Counts{0, 5}},
        {R"({"usage":null})", Counts{0, 0}},
        {R"({"usage":[10,5]})", Counts{0, 0}},
        {R"({"usage":"prompt_tokens"})", Counts{0, 0}},
        // Only the top-level "usage" counts.
        {R"({"choices":[{"usage":{"prompt_tokens":1,"completion_tokens":2}}]})", Counts{0, 0}},
        {R"({"x":{"usage":{"prompt_tokens":1,"completion_tokens":2}}})", Counts{0, 0}},
        {R"({"x":{"prompt_tokens":1,"completion_tokens":2},"usage":{}})", Counts{0, 0}},
        {R"([{"usage":{"prompt_tokens":1,"completion_tokens":2}}])", Counts{0, 0}},
        // Not one JSON value.
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":2}} x)", Counts{0, 0}},
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":2}}{})", Counts{0, 0}},
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":2})", Counts{0, 0}},
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":2},})", Counts{0, 0}},
        {"{\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2},\"s\":\"\xff\"}", Counts{0, 0}},
        {"[DONE]", Counts{0, 0}},
        {"", Counts{0, 0}},
        // The Responses API's forms are read for relayed streams only.
        {R"({"response":{"usage":{"input_tokens":1,"output_tokens":2}}})", Counts{0, 0}},
        {R"({"usage":{"input_tokens":1,"output_tokens":2}})", Counts{0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(event_counts(c.payload), c.expected) << c.payload;
}

TEST(SseUsage, DeepNestingIsRejectedWithoutCrashing) {
    const std::string deep = R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"x":)" +
                             std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(event_counts(deep), (Counts{0, 0}));
    const std::string unclosed = R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"x":)" +
                                 std::string(100000, '{');
    EXPECT_EQ(event_counts(unclosed), (Counts{0, 0}));
    // Moderate nesting elsewhere in the event is still fine.
    const std::string moderate = R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"x":)" +
                                 std::string(60, '[') + std::string(60, ']') + "}";
    EXPECT_EQ(event_counts(moderate), (Counts{1, 2}));
}

class SseTapTest : public ::testing::Test {
protected:
    SseTap tap;

    void feed(std::initializer_list<std::string_view> chunks) {
        for (auto chunk : chunks) tap.on_chunk(chunk);
    }
    void expect_counts(std::uint64_t in, std::uint64_t out) const {
        EXPECT_EQ(tap.usage().input, in);
        EXPECT_EQ(tap.usage().output, out);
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

// Lines that are no data line carry other counts than the one that is: were one of them read, its
// counts would replace the data line's.
TEST_F(SseTapTest, OnlyDataLinesWithOneSpaceAfterTheColonAreRead) {
    const std::string one = R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})";
    const std::string nine = R"({"usage":{"prompt_tokens":9,"completion_tokens":9}})";
    feed({"data: " + one + "\r\r\n",    // a second CR is the payload's, and JSON allows it
          "data:" + nine + "\n",        // no space: not a data line
          "Data: " + nine + "\n",       // prefix is case-sensitive
          "event: usage\n",             // other fields are skipped
          ": data: " + nine + "\n",     // a comment line
          "data: [DONE]\n", "data:[DONE]\n", "data: [DONE] \n", "data \n", "\n", "\r\n"});
    expect_counts(1, 1);
    feed({"data:  " + std::string(R"({"usage":{"prompt_tokens":2,"completion_tokens":2}})") + "\n"});
    expect_counts(2, 2);  // extra blank belongs to the payload
}

TEST_F(SseTapTest, FinalEventWithoutLineFeedIsNotCounted) {
    std::string event = usage_event(10, 5);
    event.pop_back();
    feed({std::string(kDelta), event});
    expect_counts(0, 0);
}

// Each count keeps the last value an event gave it; an event without a count leaves it as it was.
TEST_F(SseTapTest, EachCountKeepsItsLastValue) {
    feed({usage_event(0, 0)});
    expect_counts(0, 0);
    feed({"data: {\"usage\":{\"prompt_tokens\":5}}\n"});
    expect_counts(5, 0);
    feed({"data: {\"usage\":{\"prompt_tokens\":12.0,\"completion_tokens\":3}}\n", std::string(kDelta)});
    expect_counts(5, 3);
    feed({usage_event(0, 2)});
    expect_counts(0, 2);
}

// A stream that repeats its usage (a running total in every event) is counted once, not once per event.
TEST_F(SseTapTest, RepeatedUsageCountsOnce) {
    std::string stream;
    for (int i = 0; i < 3; ++i) stream += std::string(kDelta) + usage_event(2, 1);
    feed({stream, "data: [DONE]\n\n"});
    expect_counts(2, 1);
}

// A relayed Responses API stream is read in the shapes the tap is told to read.
TEST(SseTapShapes, ARelayedStreamReadsTheResponsesApisForms) {
    const std::string events =
        "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"usage\":null}}\n\n"
        "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":"
        "{\"input_tokens\":7,\"output_tokens\":3,\"total_tokens\":10}}}\n\n";
    SseTap relayed(UsageShapes::any);
    relayed.on_chunk(events);
    EXPECT_EQ(relayed.usage(), (TokenUsage{7, 0, 0, 3, 0}));
    SseTap chat;
    chat.on_chunk(events);
    EXPECT_EQ(chat.usage(), TokenUsage{});
}

TEST_F(SseTapTest, OverlongUnfinishedLineIsDroppedAndItsEndReadAsANewLine) {
    // 70,000 bytes of one line: dropped, so the next bytes start a line of their own.
    const std::string head = "data: {\"pad\":\"";
    feed({head + std::string(70000 - head.size(), 'x')});
    feed({usage_event(1, 1)});
    expect_counts(1, 1);
    // The same bound when the line grows over several chunks.
    feed({head + std::string(40000, 'x'), std::string(40000, 'x')});
    feed({usage_event(2, 2)});
    expect_counts(2, 2);
}

TEST_F(SseTapTest, UnfinishedLineOfExactlyTheBoundIsKept) {
    const std::string head = R"(data: {"usage":{"prompt_tokens":7,"completion_tokens":8},"pad":")";
    const std::string tail = "\"}\n";
    for (std::size_t length : {SseTap::max_unfinished_line, SseTap::max_unfinished_line + 1}) {
        SCOPED_TRACE(length);
        const std::string unfinished = head + std::string(length - head.size(), 'x');
        ASSERT_EQ(unfinished.size(), length);
        const std::uint64_t in = length == SseTap::max_unfinished_line ? 7 : 0;
        const std::uint64_t out = length == SseTap::max_unfinished_line ? 8 : 0;
        // Once as a chunk's tail, once grown over two chunks.
        SseTap as_tail;
        for (std::string_view chunk : {std::string_view("\n"), std::string_view(unfinished), std::string_view(tail)})
            as_tail.on_chunk(chunk);
        EXPECT_EQ(as_tail.usage(), (TokenUsage{in, 0, 0, out, 0}));
        SseTap grown;
        for (std::string_view chunk : {std::string_view("\n"), std::string_view(unfinished).substr(0, 1000),
                                       std::string_view(unfinished).substr(1000), std::string_view(tail)})
            grown.on_chunk(chunk);
        EXPECT_EQ(grown.usage(), (TokenUsage{in, 0, 0, out, 0}));
    }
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
        SseTap tap;
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            tap.on_chunk(std::string_view(stream).substr(from, cut - from));
            from = cut;
        }
        tap.on_chunk(std::string_view(stream).substr(from));
        return std::pair{tap.usage().input, tap.usage().output};
    };

    // The last event's prompt count and the last whole output count (1.5 is none).
    const auto whole = run({});
    EXPECT_EQ(whole, (std::pair<std::uint64_t, std::uint64_t>{1, 40}));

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
