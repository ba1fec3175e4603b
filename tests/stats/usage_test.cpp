/*
 * Checks how token counts are read out of JSON usage reports, from a whole reply body and from the
 * events of a stream. usage_from_reply takes a complete text and also tells whether it was JSON;
 * UsageReading takes texts one after another, whole through read_event or in pieces between
 * begin_text and take_text; SseTap takes the raw stream. UsageShapes picks the accepted names:
 * chat for chat completions alone, any for the Responses and Messages APIs as well. Expected
 * counts stand in the order input, cached input, cache write, output, reasoning, or as a pair of
 * input and output.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "stats/sse_tap.hpp"
#include "stats/token_usage_printer.hpp"
#include "stats/usage.hpp"

namespace vestibar {

namespace {

using Pair = std::pair<std::uint64_t, std::uint64_t>;

// The input and output counts, the two that chat completions have always been counted by.
Pair io(const TokenUsage& t) { return Pair{t.input, t.output}; }

// The text read as one event's payload of a stream, alone.
TokenUsage event_tokens(std::string_view payload, UsageShapes shapes = UsageShapes::chat) {
    // A new reading for each payload: tokens() keeps what earlier events gave, so a shared one
    // would carry counts from case to case.
    UsageReading reading(shapes);
    reading.read_event(payload);
    return reading.tokens();
}

// A text that turns out not to be JSON gives no counts, even if its usage was complete before the
// fault: trailing text, a missing brace and the byte 0xff, which UTF-8 does not allow, each give 0
// and 0. When usage is repeated, the later object replaces the earlier one as a whole, so its
// missing completion_tokens reads 0 and not the earlier 1.
TEST(UsageFromReply, CountsOnlyNonNegativeIntegers) {
    struct Case {
        std::string body;
        Pair expected;
    };
    // 18446744073709551615 is 2^64 - 1, the largest count; one more reads as 0 instead of
    // wrapping. 12.0 and 1e1 are whole in value but written as floating-point numbers, so they
    // count 0 too. usage must be a member of the top-level object: one inside another member or
    // inside an array is not read.
    const Case cases[] = {
        {R"({"id":"x","usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})", {12, 5}},
        {R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":0}})", {18446744073709551615u, 0}},
        {R"({"usage":{"prompt_tokens":12.5,"completion_tokens":5}})", {0, 5}},
        {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":1e1}})", {0, 0}},
        {R"({"usage":{"prompt_tokens":-1,"completion_tokens":"5"}})", {0, 0}},
        {R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":null}})", {0, 0}},
        {R"({"usage":{"prompt_tokens":3}})", {3, 0}},
        {R"({"usage":null})", {0, 0}},
        {R"({"usage":[1,2]})", {0, 0}},
        {R"({"choices":[]})", {0, 0}},
        {R"({"nested":{"usage":{"prompt_tokens":3,"completion_tokens":4}}})", {0, 0}},
        {R"([{"usage":{"prompt_tokens":3,"completion_tokens":4}}])", {0, 0}},
        // a repeated key: the last one counts
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":1},"usage":{"prompt_tokens":2}})", {2, 0}},
        {R"({"usage":{"prompt_tokens":1,"prompt_tokens":"x","completion_tokens":1}})", {0, 1}},
        {R"({"\u0075sage":{"prompt_tokens":7,"completion_tokens":8}})", {7, 8}},
        {R"({"usage":{"prompt_tokens":3,"completion_tokens":4}} trailing)", {0, 0}},
        {R"({"usage":{"prompt_tokens":3,"completion_tokens":4})", {0, 0}},
        {"not json", {0, 0}},
        {"", {0, 0}},
        {"{\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4},\"x\":\"\xff\"}", {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(io(usage_from_reply(c.body).tokens), c.expected);
    }
}

TEST(UsageFromReply, TellsWhetherTheBodyIsJson) {
    // The whole text must be one JSON value of whatever kind, so a bare number with spaces around
    // it passes.
    for (std::string_view json : {R"({"choices":[]})", "[1,2]", " 42 ", R"({"usage":{"prompt_tokens":1}})"})
        EXPECT_TRUE(usage_from_reply(json).is_json) << json;
    for (std::string_view other : {"", "not json", "{\"a\":1} x", "<html></html>", "{\"a\":"})
        EXPECT_FALSE(usage_from_reply(other).is_json) << other;
    // Members that cannot hold usage are passed over without being read for it, as strictly as the rest.
    const std::string usage = R"("usage":{"prompt_tokens":3})";
    // Each fault sits in a member that holds no usage: a bad escape, a trailing comma, a leading
    // zero, a point without a digit after it, a lone surrogate, a raw control byte, a cut UTF-8
    // sequence, a misspelled literal, a missing colon. 1e99999999999 fits the JSON grammar but is
    // refused as well.
    for (std::string_view fault : {R"("choices":[{"text":"a\x"}])", R"("choices":[1,])", R"("n":01)", R"("n":1.e5)",
                                   R"("s":"\ud800")", "\"s\":\"\x01\"", "\"s\":\"\xc3\"", R"("t":tru)",
                                   R"("o":{"a" 1})", R"("e":1e99999999999)"}) {
        // The fault goes once before and once after the usage member, so a reader may neither skip
        // ahead to usage unchecked nor stop checking once it has the counts.
        EXPECT_FALSE(usage_from_reply("{" + std::string(fault) + "," + usage + "}").is_json) << fault;
        EXPECT_FALSE(usage_from_reply("{" + usage + "," + std::string(fault) + "}").is_json) << fault;
    }
    // What a passed-over member holds is not counted, whatever it looks like.
    EXPECT_EQ(usage_from_reply(R"({"choices":[{"usage":{"prompt_tokens":9}}],"meta":{"prompt_tokens":8},)" + usage +
                               "}"),
              (ReplyUsage{{3, 0, 0, 0, 0}, true}));
}

TEST(UsageFromReply, DeepNestingAndBigBodiesAreHarmless) {
    const std::string usage = R"("usage":{"prompt_tokens":3,"completion_tokens":4})";
    const TokenUsage three_four{3, 0, 0, 4, 0};
    // The brackets are balanced, so the depth alone makes this text unacceptable, and the counts
    // read before it are dropped with it. A reader that recursed once per level could run out of
    // stack here.
    EXPECT_EQ(usage_from_reply("{" + usage + R"(,"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}"),
              (ReplyUsage{{}, false}));
    // A hundred levels are within the limit, so the counts stay.
    EXPECT_EQ(usage_from_reply("{" + usage + R"(,"x":)" + std::string(100, '[') + std::string(100, ']') + "}"),
              (ReplyUsage{three_four, true}));
    // 4 << 20 is 4,194,304 bytes in a single string, which has to be passed over before usage is
    // reached.
    EXPECT_EQ(usage_from_reply(R"({"content":")" + std::string(4 << 20, 'a') + R"(",)" + usage + "}"),
              (ReplyUsage{three_four, true}));
}

// Relayed requests read the Responses API's names, and its stream events' "response"; chat completions
// are counted as they always were. An event's payload counts as the same text as a reply does.
TEST(UsageShapes, TheResponsesApisFormsCountOnlyForRelayedRequests) {
    struct Case {
        std::string text;
        Pair chat, any;
    };
    // With input_tokens 1 and prompt_tokens 2 in one object, any gives 2 and not their sum. A
    // nested usage counts only directly inside the top level's own "response" object: not within
    // its output, not under "x", not when "response" is an array. A later null "response" leaves
    // the counts already read, whereas a null usage inside the same "response" clears them.
    const Case cases[] = {
        {R"({"object":"response","usage":{"input_tokens":36,"input_tokens_details":{"cached_tokens":0},)"
         R"("output_tokens":87,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":123}})",
         {0, 0}, {36, 87}},
        // embeddings: no output count
        {R"({"object":"list","data":[],"usage":{"prompt_tokens":8,"total_tokens":8}})", {8, 0}, {8, 0}},
        {R"({"usage":{"input_tokens":1,"prompt_tokens":2,"output_tokens":3}})", {2, 0}, {2, 3}},
        {R"({"usage":{"input_tokens":1.5,"output_tokens":-3}})", {0, 0}, {0, 0}},
        {R"({"type":"response.completed","sequence_number":9,"response":{"id":"r","status":"completed",)"
         R"("output":[{"type":"message","content":[{"type":"output_text","text":"usage"}]}],)"
         R"("usage":{"input_tokens":5,"output_tokens":6,"total_tokens":11}}})",
         {0, 0}, {5, 6}},
        {R"({"response":{"usage":{"prompt_tokens":5,"completion_tokens":6}}})", {0, 0}, {5, 6}},
        {R"({"type":"response.created","response":{"id":"r","status":"in_progress","usage":null}})", {0, 0}, {0, 0}},
        {R"({"response":{"usage":{"input_tokens":1}}})", {0, 0}, {1, 0}},
        {R"({"response":{"output":[{"usage":{"input_tokens":5,"output_tokens":6}}]}})", {0, 0}, {0, 0}},
        {R"({"response":[{"usage":{"input_tokens":5,"output_tokens":6}}]})", {0, 0}, {0, 0}},
        {R"({"x":{"response":{"usage":{"input_tokens":5,"output_tokens":6}}}})", {0, 0}, {0, 0}},
        {R"({"response":{"usage":{"input_tokens":5,"output_tokens":6}},"response":null})", {0, 0}, {5, 6}},
        {R"({"response":{"usage":{"input_tokens":5,"output_tokens":6},"usage":null}})", {0, 0}, {0, 0}},
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"response":{"usage":{"input_tokens":5,)"
         R"("output_tokens":6}}})",
         {1, 2}, {5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Leaving the shapes argument out must give the chat column.
        EXPECT_EQ(io(usage_from_reply(c.text).tokens), c.chat);
        EXPECT_EQ(io(usage_from_reply(c.text, UsageShapes::any).tokens), c.any);
        // The event reader is held to the same column as the reply reader, so a change to one that
        // the other lacks shows up here.
        EXPECT_EQ(io(event_tokens(c.text, UsageShapes::any)), c.any);
    }
}

// Each count of an event stands alone: an event that holds only some of them gives those, a value that
// is no count is as if absent.
TEST(UsageFromEvent, EachCountStandsAlone) {
    // The largest value a count can hold. The case with 18446744073709551616 is one above it and
    // reads as absent, while the 20 beside it still counts.
    const std::uint64_t max = 18446744073709551615u;
    struct Case {
        std::string payload;
        Pair expected;
    };
    const Case cases[] = {
        {R"({"id":"c","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":20,"total_tokens":30}})", {10, 20}},
        {R"({"usage":{"prompt_tokens":0,"completion_tokens":18446744073709551615}})", {0, max}},
        {R"({"usage":{"prompt_tokens":10}})", {10, 0}},
        {R"({"usage":{"prompt_tokens":10,"completion_tokens":20.0}})", {10, 0}},
        {R"({"usage":{"prompt_tokens":-10,"completion_tokens":20}})", {0, 20}},
        {R"({"usage":{"prompt_tokens":"10","completion_tokens":20}})", {0, 20}},
        {R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":20}})", {0, 20}},
        {R"({"usage":null})", {0, 0}},
        {R"({"choices":[{"delta":{"content":"the usage is"}}]})", {0, 0}},
        {R"({"choices":[{"delta":{"content":"\u00e9"}}]})", {0, 0}},
        {"[DONE]", {0, 0}},
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":2})", {0, 0}},
        {R"({"\u0075sage":{"prompt_tokens":1,"completion_tokens":2}})", {1, 2}},
        {R"({"usage":{"\u0070rompt_tokens":1,"completion_tokens":2}})", {1, 2}},
        {R"({"usage":{"prompt_tokens":1,"completion_tok\u0065ns":2}})", {1, 2}},
        {R"({"usage":null,"choices":[{"delta":{"content":"prompt_tokens completion_tokens"}}]})", {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(io(event_tokens(c.payload)), c.expected);
    }
    // Balanced, but 10,000 levels deep: the payload is refused, and with it the 1 and 2 that came
    // before the nesting.
    EXPECT_EQ(io(event_tokens(R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"x":)" +
                              std::string(10'000, '[') + std::string(10'000, ']') + "}")),
              (Pair{0, 0}));
}

// One server-sent event; `type` is its "event:" field, when it has one.
std::string sse(std::string_view data, std::string_view type = "") {
    // The data is written as one line, so it must hold no line feed. The empty line at the end is
    // what closes an event in this format.
    std::string out;
    if (!type.empty()) out += "event: " + std::string(type) + "\n";
    return out + "data: " + std::string(data) + "\n\n";
}

// The Messages API's stream: message_start holds the input counts and an early output count,
// message_delta the final output count, here alone.
const std::string kMessageStart = sse(
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],)"
    R"("model":"claude-x","usage":{"input_tokens":21,"cache_creation_input_tokens":40,)"
    R"("cache_read_input_tokens":300,"output_tokens":1}}})",
    "message_start");
// None of these events reports usage, though one carries the word as its text, so the counts from
// message_start must come through them unchanged.
const std::string kMessageBody =
    sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})", "content_block_start") +
    sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"usage"}})",
        "content_block_delta") +
    sse(R"({"type":"content_block_stop","index":0})", "content_block_stop");
const std::string kMessageStop = sse(R"({"type":"message_stop"})", "message_stop");

// The argument is pasted in as raw JSON, so it has to be a complete value, braces included.
std::string message_delta(std::string_view usage) {
    return sse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":)" +
                   std::string(usage) + "}",
               "message_delta");
}

// The details are parts of the counts beside them, not additions: the 1920 cached tokens lie
// within the 2006 and the 256 reasoning tokens within the 300, so input and output are expected as
// reported.
constexpr std::string_view kChatDetails =
    R"({"id":"c","choices":[],"usage":{"prompt_tokens":2006,"completion_tokens":300,"total_tokens":2306,)"
    R"("prompt_tokens_details":{"cached_tokens":1920,"audio_tokens":0},"completion_tokens_details":)"
    R"({"reasoning_tokens":256,"audio_tokens":0,"accepted_prediction_tokens":0,"rejected_prediction_tokens":0}}})";
// A bare member without enclosing braces, so it can be set at the top level of a reply as well as
// inside a "response" object. The 24 cached tokens are part of the 36, the 64 reasoning tokens
// part of the 87.
constexpr std::string_view kResponseUsage =
    R"("usage":{"input_tokens":36,"input_tokens_details":{"cached_tokens":24},"output_tokens":87,)"
    R"("output_tokens_details":{"reasoning_tokens":64},"total_tokens":123})";

// The five counts of the three APIs, each read whole (a reply body) or as a stream through the tap:
// input is every prompt token, cached reads and writes included.
TEST(UsageReading, FiveCountsOfTheThreeApisWholeAndStreamed) {
    const std::uint64_t max = 18446744073709551615u;
    struct Case {
        const char* name;
        UsageShapes shapes;
        std::string text;  // a reply body when `whole`, else the stream's events
        // Picks the entry point: usage_from_reply when true, a tap when false.
        bool whole;
        TokenUsage expected;  // input, cached input, cache write, output, reasoning
    };
    // From event to event counts are replaced, not added: a message_delta that repeats 21 and 300
    // leaves input at 361, and its null cache write leaves the earlier 40. Without a message_delta
    // the early output count of 1 stands, and so it does when that event lacks its closing brace,
    // because a broken event is dropped whole. Within one usage object it is different: a repeated
    // details member that is null does clear the cached count before it.
    const Case cases[] = {
        // Chat completions.
        {"chat", UsageShapes::chat, R"({"usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})", true,
         {12, 0, 0, 5, 0}},
        {"chat with details", UsageShapes::chat, std::string(kChatDetails), true, {2006, 1920, 0, 300, 256}},
        {"chat stream with details", UsageShapes::chat,
         sse(R"({"choices":[{"delta":{"content":"hi"}}],"usage":null})") + sse(kChatDetails) + sse("[DONE]"), false,
         {2006, 1920, 0, 300, 256}},
        {"a relayed chat reply with details", UsageShapes::any, std::string(kChatDetails), true,
         {2006, 1920, 0, 300, 256}},
        {"chat completions do not read the other APIs' names", UsageShapes::chat,
         R"({"usage":{"prompt_tokens":5,"completion_tokens":1,"cache_read_input_tokens":3,)"
         R"("input_tokens_details":{"cached_tokens":2},"output_tokens_details":{"reasoning_tokens":1}}})",
         true, {5, 0, 0, 1, 0}},
        // The Responses API.
        {"responses", UsageShapes::any, R"({"object":"response","status":"completed",)" + std::string(kResponseUsage) + "}",
         true, {36, 24, 0, 87, 64}},
        {"responses without details", UsageShapes::any, R"({"usage":{"input_tokens":36,"output_tokens":87}})", true,
         {36, 0, 0, 87, 0}},
        {"responses stream", UsageShapes::any,
         sse(R"({"type":"response.created","response":{"id":"r","usage":null}})", "response.created") +
             sse(R"({"type":"response.output_text.delta","delta":"input_tokens"})", "response.output_text.delta") +
             sse(R"({"type":"response.completed","response":{"id":"r",)" + std::string(kResponseUsage) + "}}",
                 "response.completed"),
         false, {36, 24, 0, 87, 64}},
        // The Messages API: its input_tokens leaves out the cache's reads and writes.
        {"messages", UsageShapes::any,
         R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"hi"}],)"
         R"("usage":{"input_tokens":21,"cache_creation_input_tokens":40,"cache_read_input_tokens":300,)"
         R"("output_tokens":15,"service_tier":"standard"}})",
         true, {361, 300, 40, 15, 0}},
        {"messages without cache counts", UsageShapes::any, R"({"usage":{"input_tokens":21,"output_tokens":15}})", true,
         {21, 0, 0, 15, 0}},
        {"messages stream, the final output count alone in message_delta", UsageShapes::any,
         kMessageStart + kMessageBody + message_delta(R"({"output_tokens":15})") + kMessageStop, false,
         {361, 300, 40, 15, 0}},
        {"messages stream, message_delta repeating every count, some null", UsageShapes::any,
         kMessageStart + kMessageBody +
             message_delta(R"({"input_tokens":21,"cache_creation_input_tokens":null,"cache_read_input_tokens":300,)"
                           R"("output_tokens":15})") +
             kMessageStop,
         false, {361, 300, 40, 15, 0}},
        {"messages stream without message_delta", UsageShapes::any, kMessageStart + kMessageBody + kMessageStop, false,
         {361, 300, 40, 1, 0}},
        {"a chat stream does not read message_start", UsageShapes::chat, kMessageStart + kMessageStop, false, {}},
        // Usage spread over events, or repeated in each: every count keeps its last value.
        {"counts split across events", UsageShapes::chat,
         sse(R"({"usage":{"prompt_tokens":7}})") +
             sse(R"({"usage":{"completion_tokens":3,"completion_tokens_details":{"reasoning_tokens":2}}})"),
         false, {7, 0, 0, 3, 2}},
        {"usage repeated in every event", UsageShapes::chat,
         sse(R"({"usage":{"prompt_tokens":7,"completion_tokens":1}})") +
             sse(R"({"usage":{"prompt_tokens":7,"completion_tokens":2}})") +
             sse(R"({"usage":{"prompt_tokens":7,"completion_tokens":3}})"),
         false, {7, 0, 0, 3, 0}},
        // Missing and malformed usage counts 0, and leaves what other events said.
        {"no usage", UsageShapes::any, R"({"id":"x","choices":[]})", true, {}},
        {"not JSON", UsageShapes::any, R"({"usage":{"input_tokens":21,"output_tokens":15})", true, {}},
        {"values that are no counts", UsageShapes::any,
         R"({"usage":{"input_tokens":21,"cache_read_input_tokens":-1,"cache_creation_input_tokens":4.5,)"
         R"("output_tokens":"15","output_tokens_details":{"reasoning_tokens":1e2}}})",
         true, {21, 0, 0, 0, 0}},
        {"details that are no objects, or counts out of their place", UsageShapes::chat,
         R"({"usage":{"prompt_tokens":9,"prompt_tokens_details":7,"cached_tokens":5,"completion_tokens":2,)"
         R"("completion_tokens_details":{"cached_tokens":4,"x":{"reasoning_tokens":1}}}})",
         true, {9, 0, 0, 2, 0}},
        {"a repeated details member replaces the earlier one", UsageShapes::chat,
         R"({"usage":{"prompt_tokens":9,"prompt_tokens_details":{"cached_tokens":5},"prompt_tokens_details":null,)"
         R"("completion_tokens":2}})",
         true, {9, 0, 0, 2, 0}},
        {"a broken event among good ones", UsageShapes::any,
         kMessageStart + sse(R"({"type":"message_delta","usage":{"output_tokens":15})") + kMessageStop, false,
         {361, 300, 40, 1, 0}},
        {"a sum beyond 64 bits stops at the largest count", UsageShapes::any,
         R"({"usage":{"input_tokens":18446744073709551615,"cache_read_input_tokens":1}})", true, {max, 1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.whole) {
            EXPECT_EQ(usage_from_reply(c.text, c.shapes).tokens, c.expected);
            continue;
        }
        // Each stream gets a tap of its own, since a tap keeps counts from event to event. All
        // events arrive in a single chunk, so the tap has to find their boundaries itself.
        SseTap tap(c.shapes);
        tap.on_chunk(c.text);
        EXPECT_EQ(tap.usage(), c.expected);
    }
}

// A text read in pieces, wherever they end, reads as the whole text does: the same counts, and whole
// exactly when the text is one JSON value (the line feed after it ends a number at its end, as the end
// of a data line does). One reading takes text after text, its parser reused.
TEST(UsageReading, ATextInPiecesReadsAsTheWholeText) {
    // The texts offer different places for a cut to fall: escapes in keys and strings, two-byte
    // characters, numbers, literals, spaces. Several are not JSON, and a cut must not make them
    // pass. kMessageStart is trimmed to run from its first { to its last }, since the field names
    // around it are no part of a payload. The last two texts nest 126 and 127 arrays in an object,
    // 127 and 128 levels; the test demands only that pieces and whole agree on them.
    const std::string texts[] = {
        std::string(kChatDetails),
        R"({"object":"response","status":"completed",)" + std::string(kResponseUsage) + "}",
        R"({"type":"response.completed","response":{"output":[{"usage":{"input_tokens":9}}],)" +
            std::string(kResponseUsage) + "}}",
        kMessageStart.substr(kMessageStart.find('{'), kMessageStart.rfind('}') - kMessageStart.find('{') + 1),
        R"({"\u0075sage":{"input_t\u006fkens":1,"output_tokens":2}})",
        R"({"usage":{"input_tokens":12.0,"output_tokens":-3,"cache_read_input_tokens":18446744073709551615}})",
        R"({"usage":{"input_tokens":1,"output_tokens":18446744073709551616}})",
        R"({"usage":{"input_tokens":1},"usage":null})",
        " \t{\"usage\":{\"input_tokens\":1}}\r\n ",
        R"({"usage":{"input_tokens":1}} x)",
        R"({"usage":{"input_tokens":1}}{})",
        R"({"usage":{"input_tokens":1})",
        R"({"usage":{"input_tokens":1},"s":"\ud800"})",
        "{\"usage\":{\"input_tokens\":1},\"s\":\"\xc3\"}",
        "{\"usage\":{\"input_tokens\":1},\"s\":\"caf\xc3\xa9 \\\"\\n\\u00e9\"}",
        R"({"usage":{"input_tokens":1},"e":1e99999999999})",
        R"({"usage":{"input_tokens":1},"t":tru})",
        "12345",
        "[DONE]",
        "",
        "{\"x\":" + std::string(126, '[') + std::string(126, ']') + R"(,"usage":{"input_tokens":1}})",
        "{\"x\":" + std::string(127, '[') + std::string(127, ']') + R"(,"usage":{"input_tokens":1}})",
    };
    for (const auto shapes : {UsageShapes::chat, UsageShapes::any}) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(text);
            // The whole-text reader supplies the expected values, so this test proves agreement
            // between the two ways of reading; the tests above settle which counts are right.
            const ReplyUsage whole = usage_from_reply(text, shapes);
            // A text that is not JSON must leave the five counts at 0.
            const TokenUsage expected = whole.is_json ? whole.tokens : TokenUsage{};
            // One reading serves all cuts of a text but not the next text: its counts stay, so
            // those of an earlier text would show up in a later one that reports none.
            UsageReading reading(shapes);
            const auto read = [&](const std::vector<std::string_view>& pieces) {
                // Opens a new text on the reused parser, whatever state the previous one ended in;
                // some of the texts stop in an error or half-way through an object.
                reading.begin_text();
                for (const std::string_view piece : pieces) reading.read_piece(piece);
                // The verdict is taken from the line feed and not from the last piece: after 12345
                // another digit could still follow, so only the next character shows that the
                // value has ended.
                const bool is_whole = reading.read_piece("\n") == UsageReading::Text::whole;
                // Has to come before tokens(), which then includes this text's counts. A text that
                // was not whole must add nothing here.
                reading.take_text();
                return ReplyUsage{reading.tokens(), is_whole};
            };
            // A view, because substr on the string itself would make temporary strings and leave
            // the stored pieces pointing at freed memory.
            const std::string_view all = text;
            // The cuts at 0 and at the full size leave one piece empty, which must change nothing;
            // the empty text gets this one cut with both pieces empty. ASSERT ends the test at the
            // first cut that fails instead of reporting each one.
            for (std::size_t cut = 0; cut <= all.size(); ++cut)
                ASSERT_EQ(read({all.substr(0, cut), all.substr(cut)}), (ReplyUsage{expected, whole.is_json})) << cut;
            // One piece per byte puts a boundary inside each escape, number and multi-byte
            // character within the same reading, which a single cut cannot do.
            std::vector<std::string_view> bytes;
            for (std::size_t at = 0; at < all.size(); ++at) bytes.push_back(all.substr(at, 1));
            EXPECT_EQ(read(bytes), (ReplyUsage{expected, whole.is_json}));
        }
    }
}

}  // namespace
}  // namespace vestibar
