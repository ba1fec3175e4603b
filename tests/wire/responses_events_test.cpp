/*
 * Drives the streaming conversion: chat completion chunks go in as server-sent events through
 * feed, and the events of a Responses stream come out. chunk, text, call and finish build the
 * input, and stream runs the pieces through feed and then finish, stopping at the first error.
 * events_of parses the output while checking frames and sequence numbers, and accumulated_output
 * replays the events as a client would, to be held against the closing event's output. The tests
 * pin the order of events, that the split of the bytes does not matter, and what is written when a
 * stream fails before or after its first event.
 */
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "wire/responses_answer.hpp"

namespace vestibar {
namespace {

namespace bj = boost::json;

// Declares one function and one custom tool, so the same request serves the tests of both kinds of
// call.
constexpr std::string_view kRequest = R"({"model":"gpt-5","input":"hi","instructions":"Be brief.",
    "tools":[{"type":"function","name":"ls","parameters":{"type":"object"}},{"type":"custom","name":"apply_patch"}]})";

// delta and finish are pasted in as raw JSON; the default null marks a chunk that does not end the
// answer. The tail is an ordinary literal because \n in a raw one would stay a backslash and a
// letter.
std::string chunk(std::string_view delta, std::string_view finish = "null") {
    return R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"qwen3",)"
           R"("choices":[{"index":0,"delta":)" + std::string(delta) + R"(,"finish_reason":)" + std::string(finish) +
           "}]}\n\n";
}

std::string text(std::string_view piece) {
    // serialize adds the quotes and escapes, so a piece may itself contain quotes or non-ASCII
    // text.
    return chunk(R"({"content":)" + bj::serialize(bj::value(piece)) + "}");
}

// One piece of a tool call's arguments; the first piece of each call names it.
std::string call(int index, std::string_view name, std::string_view arguments) {
    // An empty name makes a continuation: call(0, "", "x") yields just the index and
    // {"arguments":"x"}, and the index is all that ties it to its call. The name is pasted
    // unescaped, so it must not contain quotes.
    std::string function = name.empty() ? "{" : R"({"name":")" + std::string(name) + R"(",)";
    // The fragment is escaped as a string and not read as JSON, so it may break off anywhere, as
    // {"pa does.
    function += R"("arguments":)" + bj::serialize(bj::value(arguments)) + "}";
    const std::string id = name.empty() ? "" : R"("id":"call_)" + std::to_string(index) + R"(","type":"function",)";
    return chunk(R"({"tool_calls":[{"index":)" + std::to_string(index) + "," + id + R"("function":)" + function + "}]}");
}

// Takes the bare reason and quotes it, unlike the finish parameter of chunk.
std::string finish(std::string_view reason) { return chunk("{}", bj::serialize(bj::value(reason))); }

// Has an empty list of choices, so a reader must not expect a first choice in every chunk. The
// tests send it after the finish reason, so the finish reason alone cannot close the response if
// its counts are to be reported.
const std::string kUsage = R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
                           R"("model":"qwen3","choices":[],"usage":{"prompt_tokens":30,"completion_tokens":9,"total_tokens":39}})"
                           "\n\n";
const std::string kDone = "data: [DONE]\n\n";
// Its content is empty and must not open a message; the test of an empty answer relies on that.
const std::string kRole = chunk(R"({"role":"assistant","content":""})");

struct Event {
    std::string type;
    bj::object data;
};

// The events as the client reads them, each checked for its frame, its type and its place in the sequence.
std::vector<Event> events_of(std::string_view sse) {
    std::vector<Event> events;
    while (!sse.empty()) {
        // A blank line ends each event. Leftover bytes without one are reported, and the loop is
        // left because it could make no further progress.
        const std::size_t end = sse.find("\n\n");
        if (end == std::string_view::npos) {
            ADD_FAILURE() << "an unfinished event: " << sse;
            break;
        }
        const std::string_view frame = sse.substr(0, end);
        sse.remove_prefix(end + 2);
        const std::size_t line = frame.find('\n');
        EXPECT_TRUE(frame.starts_with("event: ")) << frame;
        EXPECT_TRUE(frame.substr(line + 1).starts_with("data: ")) << frame;
        // Seven is the length of "event: ", and also of the line feed plus "data: ". For "event:
        // response.created" the line feed is at 23, so the type is the 16 characters from 7 and
        // the JSON starts at 30.
        Event event{std::string(frame.substr(7, line - 7)), bj::parse(frame.substr(line + 7)).as_object()};
        EXPECT_EQ(event.data.at("type").as_string(), event.type);
        // The numbers start at 0 and have no gaps, so each equals the count of events read before
        // it.
        EXPECT_EQ(event.data.at("sequence_number").as_int64(), static_cast<std::int64_t>(events.size()));
        events.push_back(std::move(event));
    }
    return events;
}

std::vector<std::string> types_of(const std::vector<Event>& events) {
    std::vector<std::string> types;
    for (const Event& e : events) types.push_back(e.type);
    return types;
}

// out keeps whatever was written before an error, which lets a test check that a failed stream
// wrote nothing.
struct Streamed {
    std::string out;
    std::string error;  // of the first feed or finish that failed
    AnswerTokens tokens;
};

Streamed stream(const std::vector<std::string>& pieces, std::string_view request = kRequest) {
    // The ids are built from fixed numbers, so two runs over the same input give the same bytes;
    // the test that splits the stream everywhere depends on this.
    auto events = responses_events(bj::parse(request).as_object(), "qwen3", AnswerIds(3, 5));
    Streamed s;
    for (const std::string& piece : pieces) {
        auto fed = events->feed(piece, s.out);
        if (!fed) {
            s.error = fed.error();
            // After a failed feed, finish is not called and tokens keeps its default.
            return s;
        }
    }
    // Called even when [DONE] has been fed. It is also where a stream that breaks off without a
    // finish reason is reported.
    auto done = events->finish(s.out);
    if (!done) s.error = done.error();
    s.tokens = events->tokens();
    return s;
}

// The response a client builds from the events, as the official SDK's accumulator does: each event applied to the
// snapshot that response.created began. The closing event's response must equal it.
bj::array accumulated_output(const std::vector<Event>& events) {
    bj::array output;
    for (const Event& e : events) {
        const bj::object& d = e.data;
        // Finds the item an event speaks of by its index. It throws if that item was never added,
        // so a delta sent ahead of its item ends the test.
        const auto at = [&](std::string_view key) -> bj::object& {
            return output.at(static_cast<std::size_t>(d.at(key).as_int64())).as_object();
        };
        // Items are appended in the order they are added, so their output_index must count up from
        // 0 in that order for the later lookups to hit the right one. The done event puts the
        // finished item in place of the one the deltas built up.
        if (e.type == "response.output_item.added") output.push_back(d.at("item"));
        else if (e.type == "response.output_item.done") at("output_index") = d.at("item").as_object();
        else if (e.type == "response.content_part.added") at("output_index")["content"].as_array().push_back(d.at("part"));
        else if (e.type == "response.output_text.delta") {
            // Text deltas go to part 0, as a message here has a single part.
            auto& part = at("output_index")["content"].as_array().at(0).as_object();
            part["text"] = std::string(part["text"].as_string()) + std::string(d.at("delta").as_string());
        } else if (e.type == "response.function_call_arguments.delta") {
            auto& item = at("output_index");
            item["arguments"] = std::string(item["arguments"].as_string()) + std::string(d.at("delta").as_string());
        } else if (e.type == "response.custom_tool_call_input.delta") {
            auto& item = at("output_index");
            item["input"] = std::string(item["input"].as_string()) + std::string(d.at("delta").as_string());
        }
    }
    return output;
}

TEST(ResponsesEvents, TextStreamsAsItComesInTheApisGrammar) {
    const Streamed s = stream({kRole, text("Hel"), text("lo \"you\""), finish("stop"), kUsage, kDone});
    ASSERT_EQ(s.error, "");
    const auto events = events_of(s.out);
    // The role chunk with its empty content causes no event, and each of the two text chunks
    // causes one delta. The vector is in parentheses because its commas would otherwise split the
    // macro's arguments.
    EXPECT_EQ(types_of(events), (std::vector<std::string>{
        "response.created", "response.in_progress", "response.output_item.added", "response.content_part.added",
        "response.output_text.delta", "response.output_text.delta", "response.output_text.done",
        "response.content_part.done", "response.output_item.done", "response.completed"}));
    // Both opening events carry a snapshot from before the answer: no output and no usage yet, but
    // already the request's instructions and the chunk's creation time.
    for (std::size_t i : {0, 1}) {
        const bj::object& response = events[i].data.at("response").as_object();
        EXPECT_EQ(response.at("status").as_string(), "in_progress");
        EXPECT_TRUE(response.at("output").as_array().empty());
        EXPECT_EQ(response.at("instructions").as_string(), "Be brief.");
        EXPECT_EQ(response.at("created_at").as_int64(), 1700000000);
        EXPECT_FALSE(response.contains("usage"));
    }
    const bj::object& added = events[2].data;
    EXPECT_EQ(added.at("output_index").as_int64(), 0);
    EXPECT_EQ(added.at("item").at("status").as_string(), "in_progress");
    EXPECT_TRUE(added.at("item").at("content").as_array().empty());
    const bj::string& item_id = added.at("item").at("id").as_string();
    EXPECT_TRUE(item_id.starts_with("msg_"));
    // Events 3 to 7 run from the added part to the finished part, and each must point to the same
    // item and part.
    for (std::size_t i = 3; i <= 7; ++i) {
        EXPECT_EQ(events[i].data.at("item_id").as_string(), item_id);
        EXPECT_EQ(events[i].data.at("output_index").as_int64(), 0);
        EXPECT_EQ(events[i].data.at("content_index").as_int64(), 0);
    }
    EXPECT_EQ(events[3].data.at("part").at("text").as_string(), "");
    EXPECT_EQ(events[4].data.at("delta").as_string(), "Hel");
    EXPECT_TRUE(events[4].data.at("logprobs").as_array().empty());
    EXPECT_EQ(events[5].data.at("delta").as_string(), "lo \"you\"");
    EXPECT_EQ(events[6].data.at("text").as_string(), "Hello \"you\"");
    EXPECT_EQ(events[7].data.at("part").at("text").as_string(), "Hello \"you\"");
    EXPECT_EQ(events[8].data.at("item").at("status").as_string(), "completed");

    const bj::object& completed = events[9].data.at("response").as_object();
    // The closing response must keep the id announced at the start, or a client could not match
    // the two.
    EXPECT_EQ(completed.at("id"), events[0].data.at("response").at("id"));
    EXPECT_EQ(completed.at("status").as_string(), "completed");
    // Compares the closing snapshot with what the replayed events add up to.
    EXPECT_EQ(completed.at("output"), accumulated_output(events));
    EXPECT_EQ(completed.at("output").at(0).at("content").at(0).at("text").as_string(), "Hello \"you\"");
    EXPECT_EQ(completed.at("usage").at("input_tokens").as_int64(), 30);
    EXPECT_EQ(completed.at("usage").at("output_tokens").as_int64(), 9);
    EXPECT_EQ(completed.at("usage").at("total_tokens").as_int64(), 39);
    EXPECT_EQ(s.tokens.input, 30u);
    EXPECT_EQ(s.tokens.output, 9u);
}

TEST(ResponsesEvents, AToolCallSplitAcrossChunksGoesOutWholeOnceItsArgumentsAreChecked) {
    // The three fragments join to {"path": "."}. The finished text shows up in a single delta, so
    // the pieces are held until the call is complete.
    const Streamed s = stream({kRole, call(0, "ls", "{\"pa"), call(0, "", "th\": \""), call(0, "", ".\"}"),
                               finish("tool_calls"), kDone});
    ASSERT_EQ(s.error, "");
    const auto events = events_of(s.out);
    EXPECT_EQ(types_of(events), (std::vector<std::string>{
        "response.created", "response.in_progress", "response.output_item.added",
        "response.function_call_arguments.delta", "response.function_call_arguments.done",
        "response.output_item.done", "response.completed"}));
    const bj::object& item = events[2].data.at("item").as_object();
    EXPECT_EQ(item.at("type").as_string(), "function_call");
    EXPECT_EQ(item.at("status").as_string(), "in_progress");
    EXPECT_EQ(item.at("arguments").as_string(), "");
    EXPECT_EQ(item.at("name").as_string(), "ls");
    EXPECT_TRUE(is_local_tool_call_id(item.at("call_id").as_string()));
    EXPECT_EQ(events[3].data.at("delta").as_string(), R"({"path": "."})");
    EXPECT_EQ(events[4].data.at("arguments").as_string(), R"({"path": "."})");
    EXPECT_EQ(events[4].data.at("name").as_string(), "ls");
    // The delta and the done event must both name the item that was just added.
    for (std::size_t i = 3; i <= 4; ++i) EXPECT_EQ(events[i].data.at("item_id"), item.at("id"));
    const bj::object& done = events[5].data.at("item").as_object();
    EXPECT_EQ(done.at("status").as_string(), "completed");
    EXPECT_EQ(done.at("call_id"), item.at("call_id"));
    const bj::object& completed = events[6].data.at("response").as_object();
    EXPECT_EQ(completed.at("output"), accumulated_output(events));
    EXPECT_EQ(completed.at("output").as_array().size(), 1u);
    // No usage chunk: the counts are zero.
    EXPECT_EQ(completed.at("usage").at("total_tokens").as_int64(), 0);
    EXPECT_EQ(s.tokens.input + s.tokens.output, 0u);
}

TEST(ResponsesEvents, TextThenCallsOfAFunctionAndOfACustomTool) {
    // Call 1 arrives between the two halves of call 0, so fragments have to be collected by index
    // and not by arrival: {"input": and "*** Begin"} still form one object.
    const Streamed s = stream({text("Patching."), call(0, "apply_patch", "{\"input\":"), call(1, "ls", "{}"),
                               call(0, "", "\"*** Begin\"}"), finish("tool_calls"), kUsage, kDone});
    ASSERT_EQ(s.error, "");
    const auto events = events_of(s.out);
    // The items do not overlap in the output: the message is closed before the first call is
    // added, and that call is closed before the second.
    EXPECT_EQ(types_of(events), (std::vector<std::string>{
        "response.created", "response.in_progress", "response.output_item.added", "response.content_part.added",
        "response.output_text.delta", "response.output_text.done", "response.content_part.done",
        "response.output_item.done",
        "response.output_item.added", "response.custom_tool_call_input.delta", "response.custom_tool_call_input.done",
        "response.output_item.done",
        "response.output_item.added", "response.function_call_arguments.delta",
        "response.function_call_arguments.done", "response.output_item.done", "response.completed"}));
    EXPECT_EQ(events[8].data.at("output_index").as_int64(), 1);
    // A custom tool's delta carries the unwrapped input, not the JSON object around it.
    EXPECT_EQ(events[9].data.at("delta").as_string(), "*** Begin");
    EXPECT_EQ(events[10].data.at("input").as_string(), "*** Begin");
    EXPECT_EQ(events[12].data.at("output_index").as_int64(), 2);
    const bj::array& output = events.back().data.at("response").at("output").as_array();
    EXPECT_EQ(events.back().data.at("response").at("output"), accumulated_output(events));
    ASSERT_EQ(output.size(), 3u);
    EXPECT_EQ(output[1].at("type").as_string(), "custom_tool_call");
    EXPECT_EQ(output[1].at("input").as_string(), "*** Begin");
    EXPECT_EQ(output[2].at("type").as_string(), "function_call");
    EXPECT_EQ(output[2].at("arguments").as_string(), "{}");
}

TEST(ResponsesEvents, WhereverTheBytesAreSplitTheEventsAreTheSame) {
    // Contains two-byte UTF-8 letters in the text and in the arguments, so some of the splits
    // below fall inside a character.
    const std::string whole = kRole + text("Hé ") + text("wörld") + call(0, "ls", "{\"path\":") + call(0, "", "\"é\"}") +
                              finish("tool_calls") + kUsage + kDone;
    const Streamed reference = stream({whole});
    ASSERT_EQ(reference.error, "");
    // Runs from 0 up to and including the full size, so an empty first piece and an empty last
    // piece are tried as well.
    for (std::size_t at = 0; at <= whole.size(); ++at) {
        const Streamed split = stream({whole.substr(0, at), whole.substr(at)});
        // ASSERT stops at the first split that differs, instead of printing a failure for each one
        // after it.
        ASSERT_EQ(split.out, reference.out) << "split at " << at;
    }
    std::vector<std::string> bytes;
    for (const char c : whole) bytes.emplace_back(1, c);
    // One byte per piece goes further than the loop above, since here every line, and not just
    // one, is spread over many calls of feed.
    EXPECT_EQ(stream(bytes).out, reference.out);
}

TEST(ResponsesEvents, LineEndsAndDataLinesAsServersWriteThem) {
    const std::string a = text("a");
    // Cuts the 6 characters of "data: " from the front and the 2 line feeds from the end, 8 in
    // all, and puts the JSON into a frame without the space and with CRLF line ends. A comment
    // line and an event line follow, which must be skipped, and then ordinary frames, so one
    // stream mixes both line ends.
    const std::string crlf = "data:" + a.substr(6, a.size() - 8) + "\r\n\r\n" + ": comment\r\n" +
                             "event: chunk\r\n" + text("b") + finish("stop");
    const Streamed s = stream({crlf});  // and no [DONE]: the body's end ends it
    ASSERT_EQ(s.error, "");
    const auto events = events_of(s.out);
    EXPECT_EQ(events.back().data.at("response").at("output").at(0).at("content").at(0).at("text").as_string(), "ab");
    // The last line without its line feed.
    std::string unended = text("c") + finish("stop");
    // Removes both closing line feeds from the chunk that holds the finish reason. If finish did
    // not read this held-back line, the stream would fail as ended before its finish reason.
    unended.resize(unended.size() - 2);
    const Streamed last = stream({unended});
    ASSERT_EQ(last.error, "");
    EXPECT_EQ(events_of(last.out).back().type, "response.completed");
}

TEST(ResponsesEvents, ALengthFinishEndsTheResponseIncomplete) {
    const Streamed s = stream({text("cut sh"), finish("length"), kDone});
    ASSERT_EQ(s.error, "");
    const auto events = events_of(s.out);
    // The type of the closing event changes along with the status; a client waiting for
    // response.completed alone would never see this answer end.
    EXPECT_EQ(events.back().type, "response.incomplete");
    const bj::object& response = events.back().data.at("response").as_object();
    EXPECT_EQ(response.at("status").as_string(), "incomplete");
    EXPECT_EQ(response.at("incomplete_details").at("reason").as_string(), "max_output_tokens");
    EXPECT_EQ(response.at("output").at(0).at("status").as_string(), "incomplete");
}

TEST(ResponsesEvents, AnEmptyAnswerStillOpensAndClosesTheResponse) {
    // No item is opened when no content came, yet the two opening events are still sent ahead of
    // the closing one.
    const Streamed s = stream({kRole, finish("stop"), kDone});
    ASSERT_EQ(s.error, "");
    const auto events = events_of(s.out);
    EXPECT_EQ(types_of(events), (std::vector<std::string>{"response.created", "response.in_progress", "response.completed"}));
    EXPECT_TRUE(events.back().data.at("response").at("output").as_array().empty());
}

TEST(ResponsesEvents, FailuresBeforeTheFirstContentWriteNothing) {
    struct Case {
        std::string_view name;
        std::vector<std::string> pieces;
        std::string_view reason;
    };
    // Text goes out as it arrives, but a tool call is held until its arguments have been checked,
    // so a stream of calls alone can still fail with nothing written. The second row shows that
    // even complete calls wait for the finish reason. Arguments that break off are an error even
    // when the reason is "length", where text that breaks off would give an incomplete response.
    const Case cases[] = {
        {"no finish reason", {kRole}, "the stream ended before its finish reason"},
        {"a whole tool call but no finish reason", {call(0, "ls", "{}"), call(1, "pwd", "{}")},
         "the stream ended before its finish reason"},
        {"an event that is not JSON", {"data: {oops\n\n"}, "an event that is not a chat chunk"},
        {"an object without choices", {"data: {\"object\":\"x\"}\n\n"}, "an event that is not a chat chunk"},
        {"an error event", {"data: {\"error\":{\"message\":\"model not loaded\"}}\n\n"}, "the stream carried an error"},
        {"arguments that are not an object", {call(0, "ls", "[1]"), finish("tool_calls")},
         "tool call 1's arguments are not a JSON object"},
        {"arguments cut short", {call(0, "ls", "{\"a\":"), finish("length")}, "tool call 1's arguments are not a JSON object"},
        {"a custom call without its input", {call(0, "apply_patch", "{}"), finish("tool_calls")},
         "tool call 1 is of a custom tool but has no string input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Streamed s = stream(c.pieces);
        // The error may come from feed, as for an event that is not JSON, or only from finish, as
        // for a missing finish reason; stream reports both in the same place.
        EXPECT_EQ(s.error, c.reason);
        EXPECT_EQ(s.out, "");
    }
}

TEST(ResponsesEvents, AFailureAfterTheFirstEventIsAFailedResponse) {
    // Works on the converter directly because stream() gives it up after an error, while fail has
    // to be called on the same object.
    auto events = responses_events(bj::parse(kRequest).as_object(), "qwen3", AnswerIds(3, 5));
    std::string out;
    ASSERT_TRUE(events->feed(text("Half an ans"), out).ok());
    // started() tells the caller that events are already written, so the failure has to be
    // reported within the stream.
    EXPECT_TRUE(events->started());
    const auto ended = events->finish(out);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error(), "the stream ended before its finish reason");
    // finish returned an error but left the stream without a closing event, and this call writes
    // it. events_of then also checks that its sequence number continues the series.
    events->fail("the local model stopped answering", out);
    const auto read = events_of(out);
    ASSERT_EQ(read.back().type, "response.failed");
    const bj::object& response = read.back().data.at("response").as_object();
    EXPECT_EQ(response.at("status").as_string(), "failed");
    EXPECT_EQ(response.at("error"), bj::parse(R"({"code":"server_error","message":"the local model stopped answering"})"));
    // The text sent so far is kept in the failed response, and its item is marked incomplete, not
    // failed.
    EXPECT_EQ(response.at("output").at(0).at("status").as_string(), "incomplete");
    EXPECT_EQ(response.at("output").at(0).at("content").at(0).at("text").as_string(), "Half an ans");
}

TEST(ResponsesEvents, WhatFollowsDoneOrOtherChoicesIsNotTheAnswer) {
    // The first chunk belongs to choice 1 and must not reach the answer. The last piece would be
    // an error if it came earlier, but after [DONE] it is not read as a chunk.
    const Streamed s = stream({R"(data: {"choices":[{"index":1,"delta":{"content":"other"},"finish_reason":null}]})" "\n\n",
                               text("mine"), finish("stop"), kDone, "data: not a chunk\n\n"});
    ASSERT_EQ(s.error, "");
    const auto events = events_of(s.out);
    EXPECT_EQ(events.back().data.at("response").at("output").at(0).at("content").at(0).at("text").as_string(), "mine");
}

TEST(ResponsesEvents, ALineThatNeverEndsIsRefusedRatherThanHeld) {
    const std::string piece(1024 * 1024, 'x');
    // Seventeen pieces of 1 MiB make one line of more than 17 MiB without a line feed, which must
    // be refused before it is complete or at its end.
    std::vector<std::string> pieces(17, piece);
    // With this prefix the line is a proper data line, so its length is what gets it refused.
    pieces.front().insert(0, "data: ");
    const Streamed s = stream(pieces);
    EXPECT_EQ(s.error, "a line of the stream is longer than it may be");
    EXPECT_EQ(s.out, "");
}

}  // namespace
}  // namespace vestibar
