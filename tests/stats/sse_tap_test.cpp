#include "stats/sse_tap.hpp"
#include "stats/token_usage_printer.hpp"
#include "stats/usage.hpp"

#include <algorithm>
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
TEST_F(SseTapTest, DataLinesAreReadWithOrWithoutTheBlankAfterTheColon) {
    const std::string one = R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})";
    const std::string nine = R"({"usage":{"prompt_tokens":9,"completion_tokens":9}})";
    feed({"data: " + one + "\r\r\n\n",  // a second CR is the data's, and JSON allows it
          "Data: " + nine + "\n\n",      // the field name is case-sensitive
          "event: usage\n\n",            // other fields are skipped
          ": data: " + nine + "\n\n",    // a comment line
          "data " + nine + "\n\n",       // a field named "data " is not "data"
          "data: [DONE]\n\n", "data:[DONE]\n\n", "data: [DONE] \n\n", "data \n", "\n", "\r\n"});
    expect_counts(1, 1);
    feed({"data:" + std::string(R"({"usage":{"prompt_tokens":2,"completion_tokens":2}})") + "\n\n"});
    expect_counts(2, 2);
    feed({"data:  " + std::string(R"({"usage":{"prompt_tokens":3,"completion_tokens":3}})") + "\n\n"});
    expect_counts(3, 3);  // a second blank belongs to the data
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


// The stream fed in chunks that end at `cuts` (ascending offsets into it).
TokenUsage read_cut(std::string_view stream, const std::vector<std::size_t>& cuts,
                    UsageShapes shapes = UsageShapes::chat, std::size_t held_line = SseTap::max_held_line) {
    SseTap tap(shapes, held_line);
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        tap.on_chunk(stream.substr(from, cut - from));
        from = cut;
    }
    tap.on_chunk(stream.substr(from));
    return tap.usage();
}

std::vector<std::size_t> every(std::size_t step, std::size_t size) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = step; at < size; at += step) cuts.push_back(at);
    return cuts;
}

// A Responses stream's last event as long turns make it: the instructions, the tools and the whole output
// repeated in it, over 1 MiB in all, its usage last.
std::string long_response_completed() {
    std::string text;  // code and prose, with escapes and two-byte characters
    while (text.size() < 420 * 1024)
        text += R"(Fix the caf\u00e9 \"menu\" parser:\n    if (x < 0) return;\n)" "\xc3\xa9 ";
    std::string tools;
    for (int i = 0; tools.size() < 200 * 1024; ++i)
        tools += (i ? "," : "") + std::string(R"({"type":"function","name":"tool_)") + std::to_string(i) +
                 R"(","description":"Runs one shell command","parameters":{"type":"object","properties":)"
                 R"({"cmd":{"type":"string"}},"required":["cmd"]},"strict":true})";
    return R"({"type":"response.completed","sequence_number":812,"response":{"id":"resp_1","object":"response",)"
           R"("status":"completed","instructions":")" + text + R"(","tools":[)" + tools +
           R"(],"output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" + text +
           R"("}]}],"usage":{"input_tokens":36,"input_tokens_details":{"cached_tokens":24},"output_tokens":87,)"
           R"("output_tokens_details":{"reasoning_tokens":64},"total_tokens":123}}})";
}

// A place to cut a stream: `offset` bytes into the first (or last) occurrence of `mark`.
struct Cut {
    const char* name;
    std::string_view mark;
    std::size_t offset;
    bool last = false;
};

// An event's usage counts however long the event is and wherever its chunks end, "data:" with or
// without the blank after it; a short line is read whole or, with a small `held_line`, in pieces.
TEST(SseTapAnyLength, UsageCountsWhereverTheChunksEnd) {
    const std::string completed = long_response_completed();
    ASSERT_GT(completed.size(), std::size_t{1} << 20);
    struct Case {
        const char* name;
        std::string stream;
        UsageShapes shapes;
        TokenUsage expected;
        std::string_view key, number;  // a count's name and value in the usage, to cut inside
    };
    const Case cases[] = {
        {"a 1 MiB response.completed", "event: response.completed\r\ndata: " + completed + "\r\n\r\n",
         UsageShapes::any, {36, 24, 0, 87, 64}, "output_tokens", "87"},
        {"data: without the blank",
         "data:{\"id\":\"c\",\"choices\":[{\"delta\":{\"content\":\"caf\\u00e9 \\\"\xc3\xa9\\\"\\n\"}}],"
         "\"usage\":{\"prompt_tokens\":2006,\"completion_tokens\":300,\"prompt_tokens_details\":{\"cached_tokens\":"
         "1920},\"completion_tokens_details\":{\"reasoning_tokens\":256}}}\r\n\r\n",
         UsageShapes::chat, {2006, 1920, 0, 300, 256}, "completion_tokens", "300"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string_view stream = c.stream;
        const Cut kinds[] = {
            {"inside data:", "data:", 2},
            {"after the colon", "data:", 5},
            {"inside an escape", "\\\"", 1},
            {"inside a two-byte character", "\xc3\xa9", 1},
            {"inside a key", c.key, 4, true},
            {"inside a number", c.number, 1, true},
            {"between CR and LF", "\r\n", 1},
            {"between the data line and the blank line", "\r\n\r\n", 2, true},
        };
        std::vector<std::size_t> all;
        for (const Cut& cut : kinds) {
            const std::size_t found = cut.last ? stream.rfind(cut.mark) : stream.find(cut.mark);
            ASSERT_NE(found, std::string_view::npos) << cut.name;
            all.push_back(found + cut.offset);
        }
        all.push_back(stream.size() / 2);
        for (std::size_t i = 0; i < all.size(); ++i) {
            SCOPED_TRACE(i < std::size(kinds) ? kinds[i].name : "in the middle");
            EXPECT_EQ(read_cut(stream, {all[i]}, c.shapes), c.expected);
            EXPECT_EQ(read_cut(stream, {all[i]}, c.shapes, 16), c.expected);
        }
        std::sort(all.begin(), all.end());
        EXPECT_EQ(read_cut(stream, all, c.shapes), c.expected);
        EXPECT_EQ(read_cut(stream, {}, c.shapes), c.expected);
        EXPECT_EQ(read_cut(stream, every(1000, stream.size()), c.shapes), c.expected);
        EXPECT_EQ(read_cut(stream, every(65537, stream.size()), c.shapes), c.expected);
        if (stream.size() < 1000) {
            EXPECT_EQ(read_cut(stream, every(1, stream.size()), c.shapes), c.expected);
            EXPECT_EQ(read_cut(stream, every(1, stream.size()), c.shapes, 16), c.expected);
        }
    }
}

// Around the longest line held whole: a data line of any length counts, and a long line of another field
// is passed over to its end, not read from where holding it stopped.
TEST(SseTapAnyLength, LinesAroundTheHeldLengthReadAlike) {
    const std::string nine = R"(data: {"usage":{"prompt_tokens":9,"completion_tokens":9}})";
    for (const std::size_t held : {std::size_t{96}, SseTap::max_held_line}) {
        for (const std::size_t length : {held - 1, held, held + 1, 4 * held}) {
            SCOPED_TRACE(::testing::Message() << "held " << held << ", line " << length);
            const std::string head = R"(data: {"usage":{"prompt_tokens":7,"completion_tokens":8},"pad":")";
            const std::string data_line = head + std::string(length - head.size() - 2, 'x') + "\"}";
            const std::string comment = ": " + std::string(length - nine.size() - 3, 'x') + " " + nine;
            ASSERT_EQ(data_line.size(), length);
            ASSERT_EQ(comment.size(), length);
            for (const auto& [line, expected] :
                 {std::pair{data_line, TokenUsage{7, 0, 0, 8, 0}}, std::pair{comment, TokenUsage{}}}) {
                const std::string stream = "\n" + line + "\n\n";
                // As a chunk's tail; grown over chunks; in chunks of 7 bytes.
                EXPECT_EQ(read_cut(stream, {1, 1 + length}, UsageShapes::chat, held), expected);
                EXPECT_EQ(read_cut(stream, {1, 20, 1 + length}, UsageShapes::chat, held), expected);
                EXPECT_EQ(read_cut(stream, every(7, stream.size()), UsageShapes::chat, held), expected);
            }
        }
    }
}

// An event's data lines are joined by line feeds: a value may go on over several lines, with other fields
// and comments between them, until the blank line that ends the event. A line that ends a whole value
// counts as it ends, so a later line of the same event starts a new value.
TEST(SseTapAnyLength, AnEventsDataLinesAreOneText) {
    struct Case {
        const char* name;
        std::string stream;
        TokenUsage expected;
    };
    const Case cases[] = {
        {"a value over lines", "data: {\"usage\":\ndata: {\"prompt_tokens\":1,\"completion_tokens\":2}}\n\n",
         {1, 0, 0, 2, 0}},
        {"pretty-printed, with a field and a comment between",
         "event: x\ndata: {\r\ndata:   \"usage\": {\r\n: keep-alive\r\ndata:     \"prompt_tokens\": 3,\r\n"
         "id: 7\r\ndata:\"completion_tokens\": 4\r\ndata: }\r\ndata: }\r\n\r\n",
         {3, 0, 0, 4, 0}},
        {"an empty data line first", "data:\ndata\ndata: {\"usage\":{\"prompt_tokens\":5}}\n\n", {5, 0, 0, 0, 0}},
        {"a line feed inside a number", "data: {\"usage\":{\"prompt_tokens\":1\ndata: 2}}\n\n", {}},
        {"a line feed inside a string", "data: {\"usage\":{\"prompt_tokens\":1},\"s\":\"a\ndata: b\"}\n\n", {}},
        {"the blank line ends the value", "data: {\"usage\":\n\ndata: {\"prompt_tokens\":1}}\n\n", {}},
        {"a whole value, then another",
         "data: {\"usage\":{\"prompt_tokens\":1}}\ndata: {\"usage\":{\"prompt_tokens\":2}}\n\n", {2, 0, 0, 0, 0}},
        {"a broken line, then a whole value", "data: {\"usage\":}\ndata: {\"usage\":{\"prompt_tokens\":6}}\n\n",
         {6, 0, 0, 0, 0}},
        {"a value cut off by the stream's end", "data: {\"usage\":{\"prompt_tokens\":1}\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_cut(c.stream, {}), c.expected);
        EXPECT_EQ(read_cut(c.stream, every(1, c.stream.size())), c.expected);
        EXPECT_EQ(read_cut(c.stream, every(5, c.stream.size()), UsageShapes::chat, 6), c.expected);
    }
}

}  // namespace
}  // namespace vestibar
