/*
 * Checks the translation of a local server's chat completions into answers in the Messages shape,
 * both as one whole reply through messages_message and as server-sent events through
 * messages_events. The whole-reply tests wrap a choice with completion() and mostly read the
 * parsed result through whole(). The stream tests join chunk() strings, run them through
 * translate(), which feeds the pieces and then calls finish(), and read the output with
 * events_of(), summary() or assembled(). Ids are predictable because each side starts from
 * test_ids(): a second generator asked for the same ids in the same order gives the expected
 * values.
 */
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "wire/messages_answer.hpp"

namespace vestibar {
namespace {

namespace js = boost::json;

// The answer must carry this name. The request asks for "claude-haiku-4-5" and the upstream
// replies say "local", so a translator that copied either one would fail the exact comparisons
// below.
constexpr std::string_view kModel = "qwen3-coder";

// The fixed arguments make the id sequence repeatable. Tests build a second generator here, often
// called twin, and draw from it in the order the translator does; a change to that order breaks
// the expected ids even when the rest of the answer is right.
AnswerIds test_ids() { return AnswerIds(7, 11); }

// The two stop sequences are what the stop-reason tests match against. In the raw string, \n is a
// JSON escape, so the second sequence is two real newlines followed by "Human:" once parsed.
js::object request_with_stops() {
    return js::parse(R"({"model":"claude-haiku-4-5","stop_sequences":["END","\n\nHuman:"],"messages":[]})").as_object();
}

// A whole chat completion with this choice and usage.
std::string completion(std::string_view choice, std::string_view usage = R"({"prompt_tokens":12,"completion_tokens":5,"total_tokens":17})") {
    // Both arguments are pasted in as raw JSON without escaping, so the caller must pass valid
    // JSON text. That also allows "null" for the usage, which the missing-usage test relies on.
    return R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"local","choices":[)" + std::string(choice) +
           R"(],"usage":)" + std::string(usage) + "}";
}

// Uses EXPECT rather than ASSERT because ASSERT macros need a function that returns void. After a
// failed translation it records the failure and returns an empty object, so a caller's at() then
// throws and ends that test.
js::object whole(std::string_view reply) {
    AnswerIds ids = test_ids();
    const auto message = messages_message(reply, request_with_stops(), kModel, ids);
    // error() is asked for only when there is no message, hence the conditional in the failure
    // text.
    EXPECT_TRUE(message.ok()) << (message.ok() ? "" : message.error());
    return message.ok() ? js::parse(*message).as_object() : js::object();
}

TEST(MessagesMessage, TextAnswerInTheMessageShape) {
    AnswerIds ids = test_ids();
    const auto message = messages_message(
        completion(R"({"index":0,"message":{"role":"assistant","content":"Done."},"finish_reason":"stop"})"),
        request_with_stops(), kModel, ids);
    ASSERT_TRUE(message.ok()) << message.error();
    // The message id is the first one drawn, so a new generator's first next("msg_") must equal
    // the id in the reply.
    AnswerIds twin = test_ids();
    // Compared as text, not as parsed JSON, so this also pins the key order and the fields that
    // must be present as null. Boost.JSON's object equality ignores key order and could not notice
    // a reordering.
    EXPECT_EQ(*message, R"({"id":")" + twin.next("msg_") +
                            R"(","type":"message","role":"assistant","model":"qwen3-coder",)"
                            R"("content":[{"type":"text","text":"Done.","citations":null}],)"
                            R"("stop_reason":"end_turn","stop_sequence":null,"stop_details":null,"container":null,"diagnostics":null,)"
                            R"("usage":{"input_tokens":12,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,)"
                            R"("cache_creation":null,"output_tokens":5,"output_tokens_details":null,"server_tool_use":null,)"
                            R"("service_tier":"standard","inference_geo":null,"speed":null}})");
}

TEST(MessagesMessage, StopReasons) {
    struct Case {
        std::string_view choice;
        std::string_view stop_reason;
        std::string_view stop_sequence;  // empty: null
    };
    // The finish reason alone does not decide the result: "stop" gives end_turn, stop_sequence or
    // tool_use here, depending on the server's stop_reason and on whether there are tool calls.
    // For example, "END" is in the request's list and is reported back, while "<|im_end|>" is not,
    // so that turn ends as end_turn with a null sequence. A null finish reason is accepted in a
    // whole reply, unlike in a stream, where a missing one is a failure.
    const Case cases[] = {
        {R"({"message":{"content":"a"},"finish_reason":"stop"})", "end_turn", ""},
        {R"({"message":{"content":"a"},"finish_reason":"length"})", "max_tokens", ""},
        {R"({"message":{"content":"a"},"finish_reason":"content_filter"})", "refusal", ""},
        {R"({"message":{"content":"a"},"finish_reason":null})", "end_turn", ""},
        // the server names the stop string that matched: one of the client's
        {R"({"message":{"content":"a"},"finish_reason":"stop","stop_reason":"END"})", "stop_sequence", "END"},
        {R"({"message":{"content":"a"},"finish_reason":"stop","stop_reason":"\n\nHuman:"})", "stop_sequence", "\n\nHuman:"},
        // ... or not: its own end-of-turn token, or a token id
        {R"({"message":{"content":"a"},"finish_reason":"stop","stop_reason":"<|im_end|>"})", "end_turn", ""},
        {R"({"message":{"content":"a"},"finish_reason":"stop","stop_reason":151645})", "end_turn", ""},
        {R"({"message":{"content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"})",
         "tool_use", ""},
        // servers that end a turn of calls with "stop"
        {R"({"message":{"content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"stop"})",
         "tool_use", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        const js::object message = whole(completion(c.choice));
        EXPECT_EQ(message.at("stop_reason"), js::value(c.stop_reason));
        if (c.stop_sequence.empty()) EXPECT_TRUE(message.at("stop_sequence").is_null());
        else EXPECT_EQ(message.at("stop_sequence"), js::value(c.stop_sequence));
    }
}

TEST(MessagesMessage, TextAndToolCallsAsBlocksWithLocalIds) {
    const js::object message = whole(completion(
        R"({"index":0,"message":{"role":"assistant","content":"Let me look.","tool_calls":[
             {"id":"call_abc","type":"function","function":{"name":"Bash","arguments":"{\"command\": \"ls -la\", \"timeout\": 5}"}},
             {"id":"call_def","type":"function","function":{"name":"Glob","arguments":""}}]},"finish_reason":"tool_calls"})"));
    AnswerIds twin = test_ids();
    // Drawn and dropped: the translator takes the message id before the ids of the calls, so the
    // twin has to do the same for first and second to match.
    twin.next("msg_");
    const std::string first = twin.tool_call(AgentApi::messages);
    const std::string second = twin.tool_call(AgentApi::messages);
    EXPECT_TRUE(is_local_tool_call_id(first));
    // Parsed values are compared, so key order does not matter here but block order does: the text
    // comes first, then the calls in the order received. The arguments string becomes a real
    // object under input, and the empty string sent for Glob becomes {} rather than an error.
    EXPECT_EQ(message.at("content"), js::parse(R"([{"type":"text","text":"Let me look.","citations":null},
        {"type":"tool_use","id":")" + first + R"(","name":"Bash","input":{"command":"ls -la","timeout":5},"caller":{"type":"direct"}},
        {"type":"tool_use","id":")" + second + R"(","name":"Glob","input":{},"caller":{"type":"direct"}}])"));
    EXPECT_EQ(message.at("stop_reason"), "tool_use");
}

TEST(MessagesMessage, EmptyTextMakesNoBlockAndMissingUsageCountsZero) {
    // The second argument replaces the default usage object with JSON null; both token counts must
    // then come out as the number 0, not as null.
    const js::object message = whole(completion(R"({"message":{"content":""},"finish_reason":"stop"})", "null"));
    EXPECT_EQ(message.at("content"), js::array());
    EXPECT_EQ(message.at("usage").at("input_tokens"), 0);
    EXPECT_EQ(message.at("usage").at("output_tokens"), 0);
}

TEST(MessagesMessage, RepliesItCannotReadFail) {
    struct Case {
        std::string_view reply;
        std::string_view reason;
    };
    // These replies are named variables because Case holds only string_views; the strings must
    // outlive the cases array. The arguments here decode to {"a": and break off, so they are not
    // JSON at all.
    const std::string bad_arguments = completion(
        R"({"message":{"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{\"a\":"}}]},"finish_reason":"tool_calls"})");
    // Valid JSON, yet still refused: a tool's input has to be an object, and [1,2] is an array.
    const std::string array_arguments = completion(
        R"({"message":{"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"[1,2]"}}]},"finish_reason":"tool_calls"})");
    const std::string nameless = completion(
        R"({"message":{"tool_calls":[{"id":"c","type":"function","function":{"arguments":"{}"}}]},"finish_reason":"tool_calls"})");
    const Case cases[] = {
        {"not json", "the reply is not a chat completion with a choice"},
        {R"({"error":{"message":"model not loaded"}})", "the reply is not a chat completion with a choice"},
        {R"({"choices":[]})", "the reply is not a chat completion with a choice"},
        {R"({"choices":[{"text":"a completion, not a chat"}]})", "the reply is not a chat completion with a choice"},
        {bad_arguments, "a tool call's arguments are not a JSON object"},
        {array_arguments, "a tool call's arguments are not a JSON object"},
        {nameless, "a tool call without a name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        AnswerIds ids = test_ids();
        const auto message = messages_message(c.reply, request_with_stops(), kModel, ids);
        ASSERT_FALSE(message.ok());
        EXPECT_EQ(message.error(), c.reason);
    }
}

// ---- the stream

std::string chunk(std::string_view delta, std::string_view finish = "null") {
    // The finish argument is JSON text, so a reason needs its own quotes, as in R"("stop")", while
    // the default is a bare null. The closing blank line ends the server-sent event; without it
    // the next chunk would run into this one.
    return R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"local","choices":[{"index":0,"delta":)" +
           std::string(delta) + R"(,"finish_reason":)" + std::string(finish) + "}]}\n\n";
}

// The text lands inside a JSON string unescaped, so callers write JSON escapes themselves. The C++
// literal "wörld \\\"" holds a backslash and a quote, which the JSON parser reads as a single
// quote character.
std::string text_chunk(std::string_view text) { return chunk(R"({"content":")" + std::string(text) + R"("})"); }

// Carries the counts with an empty choices array and comes after the chunk with the finish reason.
// The translator therefore cannot write message_delta with final counts as soon as it sees the
// finish reason, and an empty choices array must not be treated as an unreadable chunk.
const std::string kUsageChunk =
    R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"local","choices":[],"usage":{"prompt_tokens":30,"completion_tokens":9,"total_tokens":39}})"
    "\n\n";
const std::string kDone = "data: [DONE]\n\n";

// After a failure, out still holds the events written before it. When feed is what failed, tokens
// keeps its default value, because translate() returns before reading it.
struct Translation {
    std::string out;
    std::string failure;  // of feed or finish; empty when both succeeded
    AnswerTokens tokens;
};

// The stream fed in the pieces given, then finished.
Translation translate(const std::vector<std::string_view>& pieces, const js::object& request = request_with_stops()) {
    // One translator serves all the pieces, since a line, an event or a call's arguments may begin
    // in one piece and end in a later one. Each feed adds to the same out string.
    auto events = messages_events(request, std::string(kModel), test_ids());
    Translation t;
    for (const auto piece : pieces) {
        const auto fed = events->feed(piece, t.out);
        if (!fed) {
            t.failure = fed.error();
            return t;
        }
    }
    const auto finished = events->finish(t.out);
    if (!finished) t.failure = finished.error();
    // Read after finish(), because the usage chunk comes near the end of the stream.
    t.tokens = events->tokens();
    return t;
}

Translation translate(std::string_view stream) { return translate(std::vector<std::string_view>{stream}); }

struct Event {
    std::string type;
    js::object data;
};

// The events as the client reads them, each checked to be `event: T` and `data: {"type":"T",...}`.
std::vector<Event> events_of(std::string_view out) {
    std::vector<Event> events;
    while (!out.empty()) {
        const std::size_t end = out.find("\n\n");
        EXPECT_NE(end, std::string_view::npos) << out;
        // EXPECT_NE records the failure but does not leave the function. Without this break, end +
        // 2 would wrap round to 1 and the loop would go on through the text one character at a
        // time.
        if (end == std::string_view::npos) break;
        const std::string_view event = out.substr(0, end);
        out.remove_prefix(end + 2);
        const std::size_t line = event.find('\n');
        EXPECT_TRUE(event.starts_with("event: ")) << event;
        EXPECT_TRUE(event.substr(line + 1).starts_with("data: ")) << event;
        // "event: " is 7 characters long, and the newline plus "data: " is 7 as well. For a
        // message_stop event, line is 19: the type is the 12 characters from 7, and the JSON
        // starts at 26.
        Event e{std::string(event.substr(7, line - 7)), js::parse(event.substr(line + 7)).as_object()};
        EXPECT_EQ(e.data.at("type"), js::value(e.type));
        events.push_back(std::move(e));
    }
    return events;
}

// One line per event, with what tells it apart.
std::vector<std::string> summary(std::string_view out) {
    std::vector<std::string> lines;
    for (const auto& e : events_of(out)) {
        std::string line = e.type;
        // Message-level events have no index, and if_contains gives a null pointer for them
        // instead of throwing as at() would.
        const auto* index = e.data.if_contains("index");
        if (index) line += " " + js::serialize(*index);
        if (e.type == "content_block_start") {
            const auto& block = e.data.at("content_block").as_object();
            line += " " + std::string(block.at("type").as_string());
            if (block.contains("name")) line += " " + std::string(block.at("name").as_string());
        } else if (e.type == "content_block_delta") {
            const auto& delta = e.data.at("delta").as_object();
            // Serializing puts quotes and escapes around the string, so the partial JSON {"n":1}
            // shows up in a summary as "{\"n\":1}". Expected lines must be written in that form.
            line += " " + js::serialize(delta.contains("text") ? delta.at("text") : delta.at("partial_json"));
        } else if (e.type == "message_delta") {
            // Serialized rather than read as strings because either field may be null, which
            // prints as a bare null while a reason prints in quotes.
            line += " " + js::serialize(e.data.at("delta").at("stop_reason")) + " " +
                    js::serialize(e.data.at("delta").at("stop_sequence")) + " out=" +
                    js::serialize(e.data.at("usage").at("output_tokens"));
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// The message the SDK's `messages.stream` assembles from the events: message_start's message, blocks
// pushed at their start, text and partial JSON appended, message_delta's stop and counts.
js::object assembled(std::string_view out) {
    js::object message;
    std::vector<std::string> json_buffers;
    for (auto& e : events_of(out)) {
        if (e.type == "message_start") {
            message = e.data.at("message").as_object();
        } else if (e.type == "content_block_start") {
            message.at("content").as_array().push_back(e.data.at("content_block"));
            // A buffer is added for text blocks too, even though they leave it empty, so that
            // json_buffers and the content array share the same index.
            json_buffers.emplace_back();
        } else if (e.type == "content_block_delta") {
            const auto index = e.data.at("index").to_number<std::size_t>();
            auto& block = message.at("content").as_array().at(index).as_object();
            const auto& delta = e.data.at("delta").as_object();
            if (delta.at("type") == "text_delta") {
                block["text"] = std::string(block.at("text").as_string()) + std::string(delta.at("text").as_string());
            } else {
                json_buffers.at(index) += std::string(delta.at("partial_json").as_string());
                // Parsing straight after each delta works because the translator sends a call's
                // arguments whole in one delta. If it sent fragments, js::parse would throw on the
                // first incomplete one.
                block["input"] = js::parse(json_buffers.at(index));
            }
        } else if (e.type == "message_delta") {
            for (const auto* key : {"stop_reason", "stop_sequence", "stop_details"}) message[key] = e.data.at("delta").at(key);
            auto& usage = message.at("usage").as_object();
            usage["output_tokens"] = e.data.at("usage").at("output_tokens");
            // A null count in message_delta means no new value, so the number from message_start
            // stays; output_tokens above is replaced in every case.
            for (const auto* key : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"})
                if (!e.data.at("usage").at(key).is_null()) usage[key] = e.data.at("usage").at(key);
        }
    }
    return message;
}

TEST(MessagesEvents, TextStreamsEventByEvent) {
    // The opening chunk has a role but empty content, so it adds no text delta; the block's first
    // delta is "Hel". The message_start event goes out with zero counts, and the real 30 and 9
    // appear later in message_delta, after the usage chunk has been read.
    const std::string stream = chunk(R"({"role":"assistant","content":""})") + text_chunk("Hel") + text_chunk("lo") +
                               chunk("{}", R"("stop")") + kUsageChunk + kDone;
    const Translation t = translate(stream);
    ASSERT_EQ(t.failure, "");
    AnswerIds twin = test_ids();
    EXPECT_EQ(t.out,
              "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"" + twin.next("msg_") +
                  R"(","type":"message","role":"assistant","model":"qwen3-coder","content":[],)"
                  R"("stop_reason":null,"stop_sequence":null,"stop_details":null,"container":null,"diagnostics":null,)"
                  R"("usage":{"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"cache_creation":null,)"
                  R"("output_tokens":0,"output_tokens_details":null,"server_tool_use":null,"service_tier":"standard",)"
                  R"("inference_geo":null,"speed":null}}})"
                  "\n\n"
                  "event: content_block_start\ndata: "
                  R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"","citations":null}})"
                  "\n\n"
                  "event: content_block_delta\ndata: "
                  R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"
                  "\n\n"
                  "event: content_block_delta\ndata: "
                  R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})"
                  "\n\n"
                  "event: content_block_stop\ndata: "
                  R"({"type":"content_block_stop","index":0})"
                  "\n\n"
                  "event: message_delta\ndata: "
                  R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null,"stop_details":null,"container":null},)"
                  R"("usage":{"input_tokens":30,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":9,)"
                  R"("output_tokens_details":null,"server_tool_use":null}})"
                  "\n\n"
                  "event: message_stop\ndata: "
                  R"({"type":"message_stop"})"
                  "\n\n");
    EXPECT_EQ(t.tokens.input, 30u);
    EXPECT_EQ(t.tokens.output, 9u);
}

// The arguments of a call come in pieces; the call goes out as one block once the next call starts or the
// answer finishes, its arguments whole.
TEST(MessagesEvents, ToolCallsSplitOverChunksGoOutWhole) {
    // The Bash arguments arrive as an empty string, then {"comm, then and": "ls"}, and join to
    // {"command": "ls"}. They go out as {"command":"ls"} without the space, so the expected delta
    // is the rewritten JSON, not the server's own bytes.
    const std::string stream =
        text_chunk("Checking.") +
        chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"Bash","arguments":""}}]})") +
        chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"comm"}}]})") +
        chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"and\": \"ls\"}"}}]})") +
        chunk(R"({"tool_calls":[{"index":1,"id":"call_2","type":"function","function":{"name":"Read","arguments":"{\"path\":\"a\"}"}}]})") +
        chunk("{}", R"("tool_calls")") + kDone;
    const Translation t = translate(stream);
    ASSERT_EQ(t.failure, "");
    // Block indices count all blocks, not calls: the text takes 0, so calls 0 and 1 become blocks
    // 1 and 2. Each block stops before the next one starts. There is no usage chunk in this
    // stream, hence out=0.
    EXPECT_EQ(summary(t.out), (std::vector<std::string>{
                                  "message_start",
                                  "content_block_start 0 text",
                                  R"(content_block_delta 0 "Checking.")",
                                  "content_block_stop 0",
                                  "content_block_start 1 tool_use Bash",
                                  R"(content_block_delta 1 "{\"command\":\"ls\"}")",
                                  "content_block_stop 1",
                                  "content_block_start 2 tool_use Read",
                                  R"(content_block_delta 2 "{\"path\":\"a\"}")",
                                  "content_block_stop 2",
                                  R"(message_delta "tool_use" null out=0)",
                                  "message_stop",
                              }));
    // Event 4 is the start of the Bash block, after message_start and the three events of the text
    // block. Its id is a local one instead of the server's "call_1", and its input is still empty
    // because the arguments follow in the delta.
    const auto events = events_of(t.out);
    EXPECT_TRUE(is_local_tool_call_id(events[4].data.at("content_block").at("id").as_string()));
    EXPECT_EQ(events[4].data.at("content_block").at("input"), js::object());
}

// Servers that send each call whole, without an index, tell calls apart by their ids.
TEST(MessagesEvents, CallsWithoutIndexAreToldApartByTheirIds) {
    // If a missing index were simply read as 0, the second call would be taken for more of the
    // first, and {"n":1}{"n":2} would not parse as one object.
    const std::string stream =
        chunk(R"({"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{\"n\":1}"}}]})") +
        chunk(R"({"tool_calls":[{"id":"b","type":"function","function":{"name":"g","arguments":"{\"n\":2}"}}]})") +
        chunk("{}", R"("tool_calls")") + kDone;
    EXPECT_EQ(summary(translate(stream).out), (std::vector<std::string>{
                                                  "message_start",
                                                  "content_block_start 0 tool_use f",
                                                  R"(content_block_delta 0 "{\"n\":1}")",
                                                  "content_block_stop 0",
                                                  "content_block_start 1 tool_use g",
                                                  R"(content_block_delta 1 "{\"n\":2}")",
                                                  "content_block_stop 1",
                                                  R"(message_delta "tool_use" null out=0)",
                                                  "message_stop",
                                              }));
}

// What `messages.stream` assembles equals the whole answer to the same completion.
TEST(MessagesEvents, TheAssembledMessageEqualsTheWholeAnswer) {
    struct Case {
        std::string stream;
        std::string whole;
    };
    // Must hold the same counts as kUsageChunk, because each stream's assembled usage is compared
    // with a whole reply built from this string.
    const std::string usage = R"({"prompt_tokens":30,"completion_tokens":9,"total_tokens":39})";
    // The third stream has no [DONE] and must still succeed, since its finish reason has arrived.
    // The last has no content at all and must give an empty content array on both paths.
    const Case cases[] = {
        {text_chunk("Hi ") + text_chunk("there") + chunk("{}", R"("length")") + kUsageChunk + kDone,
         completion(R"({"message":{"content":"Hi there"},"finish_reason":"length"})", usage)},
        {text_chunk("a") + chunk(R"({"tool_calls":[{"index":0,"id":"x","function":{"name":"f","arguments":"{\"k\":[1,"}}]})") +
             chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"2]}"}}]})") + chunk("{}", R"("tool_calls")") + kUsageChunk + kDone,
         completion(R"({"message":{"content":"a","tool_calls":[{"id":"x","type":"function","function":{"name":"f","arguments":"{\"k\":[1,2]}"}}]},"finish_reason":"tool_calls"})",
                    usage)},
        {text_chunk("x END") + R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop","stop_reason":"END"}]})" "\n\n" + kUsageChunk,
         completion(R"({"message":{"content":"x END"},"finish_reason":"stop","stop_reason":"END"})", usage)},
        {chunk("{}", R"("stop")") + kUsageChunk + kDone, completion(R"({"message":{"content":""},"finish_reason":"stop"})", usage)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        const Translation t = translate(c.stream);
        ASSERT_EQ(t.failure, "");
        // Ids are part of this comparison. They agree only while both paths draw the message id
        // first and then the call ids in order, each from its own test_ids().
        EXPECT_EQ(assembled(t.out), whole(c.whole));
    }
}

// Wherever the pieces end (in a line, in "\r\n", in a UTF-8 sequence), the events are the same.
TEST(MessagesEvents, SplittingTheStreamAnywhereChangesNothing) {
    // Mixes the framings a reader must accept: substr(6) removes "data: " so that the first line
    // has no space after the colon, a line starting with a colon is a comment and yields no event,
    // and some lines end in \r\n.
    const std::string stream =
        "data:" + chunk(R"({"role":"assistant","content":"Grüße, "})").substr(6) + text_chunk("wörld \\\"") +
        ": keep-alive\r\n\r\n" +
        "data: " + R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{\"ü\":"}}]},"finish_reason":null}]})" "\r\n\r\n" +
        chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"true}"}}]})") + chunk("{}", R"("tool_calls")") + kUsageChunk + kDone;
    const Translation once = translate(stream);
    ASSERT_EQ(once.failure, "");
    // Guards against comparing two equally empty outputs below: message_start, four events for the
    // text block with its two deltas, three for the tool block, then message_delta and
    // message_stop make 10.
    EXPECT_EQ(summary(once.out).size(), 10u);
    // Runs up to and including stream.size(), so an empty first piece and an empty last piece are
    // covered as well.
    for (std::size_t i = 0; i <= stream.size(); ++i) {
        const std::string_view s = stream;
        const Translation split = translate({s.substr(0, i), s.substr(i)});
        ASSERT_EQ(split.out, once.out) << "split at " << i;
    }
    std::vector<std::string_view> bytes;
    // Feeding single bytes means that no line, line ending or multi-byte character arrives in one
    // piece, which a single split cannot show.
    for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
    EXPECT_EQ(translate(bytes).out, once.out);
}

// Until the first content, nothing goes out, so that a failure can still send the request upstream.
TEST(MessagesEvents, NothingIsWrittenBeforeTheFirstContent) {
    auto events = messages_events(request_with_stops(), std::string(kModel), test_ids());
    std::string out;
    ASSERT_TRUE(events->feed(chunk(R"({"role":"assistant","content":""})"), out).ok());
    // A call with a name and half its arguments is held back, since it may yet turn out to be
    // unreadable.
    ASSERT_TRUE(events->feed(chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{"}}]})"), out).ok());
    EXPECT_EQ(out, "");
    EXPECT_FALSE(events->started());
    // The closing brace comes together with the finish reason, which completes the call. The
    // events are therefore written by feed itself, before finish() is called.
    ASSERT_TRUE(events->feed(chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"}"}}]})", R"("tool_calls")"), out).ok());
    EXPECT_TRUE(events->started());
    EXPECT_EQ(summary(out).front(), "message_start");
}

TEST(MessagesEvents, StreamsItCannotTranslateFail) {
    // The streams are owned strings here because they are joined from temporaries; the reasons are
    // literals, so views are enough.
    struct Case {
        std::string stream;
        std::string_view reason;
    };
    // In the split-call case, the text chunk "x" completes call 0, so a further fragment for index
    // 0 can no longer be added to a block that has been sent. The bare "partial" stream passes
    // feed and is refused by finish(), which is the first to know that no more bytes will come.
    const Case cases[] = {
        {R"(data: {"error":{"message":"out of memory"}})" "\n\n", "the stream sent an error"},
        {"data: {\"object\":\"something else\"}\n\n", "an event that is not a chat-completion chunk"},
        {"data: not json\n\n", "an event that is not a chat-completion chunk"},
        {chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{\"a\":1"}}]})", R"("tool_calls")"),
         "a tool call's arguments are not a JSON object"},
        {chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"\"text\""}}]})", R"("tool_calls")"),
         "a tool call's arguments are not a JSON object"},
        {chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"arguments":"{}"}}]})", R"("tool_calls")"),
         "a tool call without a name"},
        {chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]})") + text_chunk("x") +
             chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]})"),
         "a tool call went on after it was complete"},
        // the stream ends before its finish reason, with or without [DONE]
        {text_chunk("partial"), "the stream ended before its finish reason"},
        {text_chunk("partial") + kDone, "the stream ended before its finish reason"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        EXPECT_EQ(translate(c.stream).failure, c.reason);
    }
}

// A stream cut off before its finish reason writes no closing events; the caller ends it with fail().
TEST(MessagesEvents, FailEndsTheStreamWithAnErrorEvent) {
    auto events = messages_events(request_with_stops(), std::string(kModel), test_ids());
    std::string out;
    ASSERT_TRUE(events->feed(text_chunk("partial"), out).ok());
    // Marks what the client already has, to show that the refused finish() adds nothing and that
    // fail() appends after it.
    const std::size_t sent = out.size();
    EXPECT_FALSE(events->finish(out).ok());
    EXPECT_EQ(out.size(), sent);
    events->fail("the local model stopped answering", out);
    EXPECT_EQ(out.substr(sent), "event: error\ndata: "
                                R"({"type":"error","error":{"type":"api_error","message":"the local model stopped answering"}})"
                                "\n\n");
    // Block 0 is left open: the error event takes the place of content_block_stop, message_delta
    // and message_stop, so a client cannot mistake the partial text for a complete answer.
    EXPECT_EQ(summary(out), (std::vector<std::string>{"message_start", "content_block_start 0 text",
                                                      R"(content_block_delta 0 "partial")", "error"}));
}

// What follows [DONE] is not read.
TEST(MessagesEvents, BytesAfterDoneAreIgnored) {
    // The same kind of line ahead of [DONE] would fail as an event that is not a chunk. Everything
    // arrives in one piece here, so reading must stop in the middle of the fed bytes, not just at
    // the next feed.
    const Translation t = translate(text_chunk("a") + chunk("{}", R"("stop")") + kDone + "data: garbage\n\n");
    EXPECT_EQ(t.failure, "");
    EXPECT_EQ(summary(t.out).back(), "message_stop");
}

}  // namespace
}  // namespace vestibar
