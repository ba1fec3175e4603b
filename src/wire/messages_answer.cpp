/*
 * Turns a local chat completion into an answer of the Messages API, either from a whole reply or
 * from an event stream. Both ways share the JSON writers, the reading of tool arguments and the
 * mapping of stop reasons. In a stream, each data payload is parsed as a chunk; text goes out as
 * it comes, while a tool call is held until its arguments are whole. No two content blocks are
 * open at once. The caller feeds bytes, then calls finish for the closing events; a failure is
 * remembered, and feed and finish go on returning it.
 */
#include "wire/messages_answer.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "json/syntax.hpp"
#include "json/writer.hpp"
#include "wire/chat_stream_lines.hpp"

namespace vestibar {
namespace {

namespace js = boost::json;

constexpr std::string_view kNotAChatCompletion = "the reply is not a chat completion with a choice";
constexpr std::string_view kNotAChunk = "an event that is not a chat-completion chunk";
constexpr std::string_view kArgumentsNotObject = "a tool call's arguments are not a JSON object";
constexpr std::string_view kCallWithoutName = "a tool call without a name";

// Arguments may nest as deep as any JSON the records read.
std::optional<js::value> parsed(std::string_view text) {
    js::parse_options options;
    options.max_depth = json::kMaxNesting;
    // With an error code passed in, bad JSON or nesting past max_depth comes back in `ec` instead
    // of as an exception.
    js::error_code ec;
    js::value value = js::parse(text, ec, {}, options);
    if (ec) return std::nullopt;
    return value;
}

// Empty text counts as blank too, which is how call_input comes to read missing arguments as {}.
bool blank(std::string_view text) {
    for (const char c : text)
        if (!json::is_blank(c)) return false;
    return true;
}

// A call's arguments as the block's `input`. No arguments at all, which some servers send for a tool
// without parameters, is the empty object.
Result<js::object, std::string> call_input(std::string_view arguments) {
    if (blank(arguments)) return js::object();
    auto value = parsed(arguments);
    // Valid JSON is not enough: the texts "[1]" and "null" parse but are refused, because a
    // block's input has to be an object.
    if (!value || !value->is_object()) return fail(std::string(kArgumentsNotObject));
    return std::move(value->get_object());
}

// The parser stores an ordinary count such as 12 as int64 and uses uint64 only above that range,
// so both kinds are read. A negative, fractional or non-numeric count reads as 0.
std::uint64_t count_member(const js::object& usage, std::string_view key) {
    const auto* value = usage.if_contains(key);
    if (!value) return 0;
    if (value->is_uint64()) return value->get_uint64();
    if (value->is_int64() && value->get_int64() > 0) return static_cast<std::uint64_t>(value->get_int64());
    return 0;
}

AnswerTokens tokens_of(const js::value* usage) {
    const js::object* object = usage ? usage->if_object() : nullptr;
    if (!object) return {};
    return {count_member(*object, "prompt_tokens"), count_member(*object, "completion_tokens")};
}

// The view points into `object`: whoever needs the text after the parsed chunk is gone must copy
// it, as read_choice and add_call_delta do.
std::string_view string_or_empty(const js::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

// Copies the strings, so that a stream's translator does not depend on the request staying alive.
// Entries that are not strings are skipped.
std::vector<std::string> stop_sequences(const js::object& request) {
    std::vector<std::string> out;
    const auto* value = request.if_contains("stop_sequences");
    if (!value || !value->is_array()) return out;
    for (const auto& sequence : value->get_array())
        if (sequence.is_string()) out.emplace_back(sequence.get_string());
    return out;
}

// `reason` only views string literals, which outlive every Stop; `sequence` owns its text.
struct Stop {
    std::string_view reason;
    std::optional<std::string> sequence;
};

// `matched`: the stop string the local server says ended the text (a member some servers add to the
// choice), which is the client's stop sequence only when the client asked for it.
Stop stop_of(std::string_view finish_reason, std::string_view matched, const std::vector<std::string>& sequences,
             bool tool_calls) {
    // Checked before anything else, so an answer cut at the token limit says max_tokens even when
    // it holds tool calls.
    if (finish_reason == "length") return {"max_tokens", std::nullopt};
    if (finish_reason == "content_filter") return {"refusal", std::nullopt};
    // With stop_sequences ["END"], a matched "END" gives stop_sequence with "END". A matched "###"
    // the client never listed falls through to tool_use or end_turn.
    if (finish_reason == "stop" && !matched.empty())
        for (const auto& sequence : sequences)
            if (sequence == matched) return {"stop_sequence", sequence};
    // Some servers end a turn of tool calls with "stop": the client runs the tools either way.
    return {tool_calls ? "tool_use" : "end_turn", std::nullopt};
}

void write_usage(json::Writer& w, AnswerTokens tokens) {
    w.key("usage");
    w.begin_object();
    w.key("input_tokens");
    w.uint(tokens.input);
    // The cache counts are constants: tokens_of takes only the prompt and completion totals from
    // the reply.
    w.key("cache_creation_input_tokens");
    w.uint(0);
    w.key("cache_read_input_tokens");
    w.uint(0);
    w.key("cache_creation");
    w.null();
    w.key("output_tokens");
    w.uint(tokens.output);
    w.key("output_tokens_details");
    w.null();
    w.key("server_tool_use");
    w.null();
    w.key("service_tier");
    w.string("standard");
    w.key("inference_geo");
    w.null();
    w.key("speed");
    w.null();
    w.end_object();
}

// Both callers get the same keys; a null `stop` writes nulls, as in message_start, where the
// reason is not known yet.
void write_stop(json::Writer& w, const Stop* stop) {
    w.key("stop_reason");
    if (stop) w.string(stop->reason);
    else w.null();
    w.key("stop_sequence");
    if (stop && stop->sequence) w.string(*stop->sequence);
    else w.null();
    w.key("stop_details");
    w.null();
}

// A whole message; `content` writes its blocks. Without `stop`, the message a stream starts with.
template <typename Content>
void write_message(json::Writer& w, std::string_view id, std::string_view model, Content&& content, const Stop* stop,
                   AnswerTokens tokens) {
    w.begin_object();
    w.key("id");
    w.string(id);
    w.key("type");
    w.string("message");
    w.key("role");
    w.string("assistant");
    w.key("model");
    w.string(model);
    w.key("content");
    w.begin_array();
    // The array is already open here, so `content` must write whole blocks only, or nothing for an
    // empty list.
    content(w);
    w.end_array();
    write_stop(w, stop);
    w.key("container");
    w.null();
    w.key("diagnostics");
    w.null();
    write_usage(w, tokens);
    w.end_object();
}

// A stream calls this with empty text to open a block, and the text follows in deltas; a whole
// message passes all of its text.
void write_text_block(json::Writer& w, std::string_view text) {
    w.begin_object();
    w.key("type");
    w.string("text");
    w.key("text");
    w.string(text);
    w.key("citations");
    w.null();
    w.end_object();
}

// `input` is the full arguments in a whole message, but an empty object in a stream, where
// send_call delivers the arguments in the delta that follows.
void write_tool_use_block(json::Writer& w, std::string_view id, std::string_view name, const js::object& input) {
    w.begin_object();
    w.key("type");
    w.string("tool_use");
    w.key("id");
    w.string(id);
    w.key("name");
    w.string(name);
    w.key("input");
    w.value(input);
    w.key("caller");
    w.begin_object();
    w.key("type");
    w.string("direct");
    w.end_object();
    w.end_object();
}

struct Call {
    std::string name;
    js::object input;
};

// Reads one entry of a whole reply's tool_calls. The entry's own id is not kept, since the client
// gets one drawn from AnswerIds.
Result<Call, std::string> whole_call(const js::value& value) {
    const js::object* call = value.if_object();
    const auto* function = call ? call->if_contains("function") : nullptr;
    const js::object* object = function ? function->if_object() : nullptr;
    if (!object) return fail(std::string(kNotAChatCompletion));
    Call out;
    out.name = std::string(string_or_empty(*object, "name"));
    if (out.name.empty()) return fail(std::string(kCallWithoutName));
    const auto* arguments = object->if_contains("arguments");
    // Arguments may come as an object already parsed, which is taken as it is, or as JSON text,
    // which goes through call_input.
    if (arguments && arguments->is_object()) {
        out.input = arguments->get_object();
        return out;
    }
    // An absent or null member is let through and becomes {}; a number, a boolean or an array is
    // refused.
    if (arguments && !arguments->is_string() && !arguments->is_null()) return fail(std::string(kArgumentsNotObject));
    auto input = call_input(arguments && arguments->is_string() ? std::string_view(arguments->get_string()) : "");
    if (!input) return fail(std::move(input).error());
    out.input = std::move(input).value();
    return out;
}

// The message's text: a string, or (from a few servers) a list of text parts.
Result<std::string, std::string> whole_text(const js::object& message) {
    const auto* content = message.if_contains("content");
    // A message that only calls tools may have null content: that is empty text, not an error.
    if (!content || content->is_null()) return std::string();
    if (content->is_string()) return std::string(content->get_string());
    if (!content->is_array()) return fail(std::string(kNotAChatCompletion));
    std::string text;
    for (const auto& part : content->get_array()) {
        const js::object* object = part.if_object();
        // A part of any other type fails the whole reply rather than being dropped from the answer
        // unnoticed.
        if (!object || string_or_empty(*object, "type") != "text") return fail(std::string(kNotAChatCompletion));
        // Parts are joined with nothing between them: "ab" and "cd" give "abcd".
        text += string_or_empty(*object, "text");
    }
    return text;
}

// A chunk's choice at index 0, the one answer asked for; nothing for the others.
const js::object* first_choice(const js::value& choice) {
    const js::object* object = choice.if_object();
    if (!object) return nullptr;
    // A choice without an index counts as index 0; one with index 1 is skipped, so a second answer
    // never mixes into the first.
    const auto* index = object->if_contains("index");
    if (index && index->is_number() && index->to_number<double>() != 0) return nullptr;
    return object;
}

// Server-sent events of the Messages API: `event: <type>` and the JSON whose `type` repeats it.
template <typename Body>
void write_event(std::string& out, std::string_view type, Body&& body) {
    out += "event: ";
    out += type;
    out += "\ndata: ";
    // The writer appends straight to `out`, after the "data: " just written. The object must stay
    // on one line, since a line feed would end the data field.
    json::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string(type);
    body(w);
    w.end_object();
    // The blank line is what makes a client dispatch the event.
    out += "\n\n";
}

// Translates one stream. `failure_` means it broke, `done_` that "[DONE]" was read, `closed_` that
// the closing events are out. A text block stays open across deltas in `text_block_`, and at most
// one tool call waits in `call_`; whatever follows either one closes or sends it first.
class MessagesEvents final : public AnswerEvents {
public:
    MessagesEvents(const js::object& request, std::string model, AnswerIds ids)
        : sequences_(stop_sequences(request)), model_(std::move(model)), ids_(ids) {}

    Result<Unit, std::string> feed(std::string_view bytes, std::string& out) override {
        // The qualified name is needed: inside this class, plain `fail` is the member that writes
        // the error event.
        if (!failure_.empty()) return vestibar::fail(failure_);
        // Bytes after "[DONE]" are ignored, not treated as an error.
        if (done_) return Unit{};
        const bool read = lines_.feed(bytes, [&](std::string_view payload) { return read_payload(payload, out); });
        // The line reader returns false for three causes: a payload that failed, "[DONE]", or a
        // line past max_line. The first two leave their mark in `failure_` or `done_`, so with
        // neither set it was the length.
        if (!read && failure_.empty() && !done_) failure_ = "an event line longer than the stream allows";
        if (!failure_.empty()) return vestibar::fail(failure_);
        return Unit{};
    }

    Result<Unit, std::string> finish(std::string& out) override {
        if (!failure_.empty()) return vestibar::fail(failure_);
        // A second call writes nothing, so message_stop cannot go out twice.
        if (closed_) return Unit{};
        // A call can still be pending here if its pieces came after the finish reason. The result
        // of send_call is not looked at because a failure is in `failure_`, tested next, before
        // any closing event is written.
        if (!finish_reason_) failure_ = "the stream ended before its finish reason";
        else if (call_) send_call(out);
        if (!failure_.empty()) return vestibar::fail(failure_);
        // An answer with neither text nor calls has not started yet; it still becomes a complete
        // message with no blocks.
        start(out);
        close_text(out);
        write_message_delta(out);
        write_event(out, "message_stop", [](json::Writer&) {});
        closed_ = true;
        return Unit{};
    }

    void fail(std::string_view message, std::string& out) override {
        // Keeps an earlier, more exact reason. Once this is set, feed and finish refuse to add
        // anything after the error event.
        if (failure_.empty()) failure_ = "the stream failed";
        write_event(out, "error", [&](json::Writer& w) {
            w.key("error");
            w.begin_object();
            w.key("type");
            w.string("api_error");
            w.key("message");
            w.string(message);
            w.end_object();
        });
        started_ = true;
    }

    bool started() const override { return started_; }
    AnswerTokens tokens() const override { return tokens_; }

private:
    // A tool call whose arguments are still coming: chunks carry them in pieces, keyed by the call's
    // index (or, from servers that send each call whole without one, by its id).
    struct PendingCall {
        // Taken from the first piece only. The index and id serve to tell calls apart and are not
        // passed to the client.
        std::optional<std::int64_t> index;
        std::string id;
        std::string name;
        std::string arguments;
    };

    bool read_payload(std::string_view payload, std::string& out) {
        if (payload == "[DONE]") {
            done_ = true;
            // False stops the line reader here; `done_` tells feed that this is an end and not a
            // failure.
            return false;
        }
        const auto chunk = parsed(payload);
        const js::object* object = chunk ? chunk->if_object() : nullptr;
        const auto* choices = object ? object->if_contains("choices") : nullptr;
        // Tested before `choices`, as an error object need not have any and would otherwise be
        // reported as a malformed chunk.
        if (const auto* error = object ? object->if_contains("error") : nullptr; error && !error->is_null())
            return stop_with("the stream sent an error");
        // An empty list passes: a chunk that carries only the usage has no choices.
        if (!choices || !choices->is_array()) return stop_with(kNotAChunk);
        // Later counts replace earlier ones instead of adding to them: 10/1 followed by 10/5
        // leaves 10 input and 5 output tokens. A null usage changes nothing.
        if (const auto* usage = object->if_contains("usage"); usage && usage->is_object()) tokens_ = tokens_of(usage);
        for (const auto& value : choices->get_array()) {
            const js::object* choice = first_choice(value);
            if (choice && !read_choice(*choice, out)) return false;
        }
        return true;
    }

    bool read_choice(const js::object& choice, std::string& out) {
        // The delta is read before the finish reason, because one chunk may carry both and the
        // last piece of a call must be appended before the call is sent.
        if (const auto* delta = choice.if_contains("delta"); delta && delta->is_object()) {
            const std::string_view text = string_or_empty(delta->get_object(), "content");
            if (!text.empty() && !add_text(text, out)) return false;
            if (const auto* calls = delta->get_object().if_contains("tool_calls"); calls && calls->is_array())
                for (const auto& call : calls->get_array())
                    if (!add_call_delta(call, out)) return false;
        }
        if (const std::string_view matched = string_or_empty(choice, "stop_reason"); !matched.empty())
            matched_stop_ = std::string(matched);
        if (const std::string_view finish = string_or_empty(choice, "finish_reason"); !finish.empty()) {
            finish_reason_ = std::string(finish);
            // The finish reason completes the pending call. The closing events wait for finish(),
            // so a usage chunk that comes after this one still counts.
            if (call_ && !send_call(out)) return false;
        }
        return true;
    }

    bool add_text(std::string_view text, std::string& out) {
        // Text after a call means the call is complete; sending it first keeps the blocks in the
        // order the model produced them.
        if (call_ && !send_call(out)) return false;
        if (!text_block_) {
            start(out);
            // Text, a call, then more text become blocks 0, 1 and 2: the call closes block 0, so
            // the later text opens a new one.
            text_block_ = next_block_++;
            write_event(out, "content_block_start", [&](json::Writer& w) {
                w.key("index");
                w.uint(*text_block_);
                w.key("content_block");
                write_text_block(w, "");
            });
        }
        write_event(out, "content_block_delta", [&](json::Writer& w) {
            w.key("index");
            w.uint(*text_block_);
            w.key("delta");
            w.begin_object();
            w.key("type");
            w.string("text_delta");
            w.key("text");
            w.string(text);
            w.end_object();
        });
        return true;
    }

    bool add_call_delta(const js::value& value, std::string& out) {
        const js::object* delta = value.if_object();
        if (!delta) return stop_with(kNotAChunk);
        std::optional<std::int64_t> index;
        // Without a usable index the call is told from the next by its id alone.
        if (const auto* at = delta->if_contains("index"); at && at->is_int64()) index = at->get_int64();
        // The block of a sent call is already closed in `out`, so a late piece for its index could
        // not be added to it.
        if (index && std::find(sent_indexes_.begin(), sent_indexes_.end(), *index) != sent_indexes_.end())
            return stop_with("a tool call went on after it was complete");
        const std::string_view id = string_or_empty(*delta, "id");
        // With call 0 pending, a piece with index 1 starts another call, and so does a different
        // id. A piece with neither index nor id continues the pending one.
        const bool another = call_ && ((index && call_->index && *index != *call_->index) ||
                                       (!id.empty() && !call_->id.empty() && id != call_->id));
        if (another && !send_call(out)) return false;
        if (!call_) call_ = PendingCall{index, {}, {}, {}};
        if (!id.empty()) call_->id = std::string(id);
        if (const auto* function = delta->if_contains("function"); function && function->is_object()) {
            const std::string_view name = string_or_empty(function->get_object(), "name");
            // The name is replaced whole while the arguments are appended: pieces {"a": and 1} add
            // up to {"a":1}.
            if (!name.empty()) call_->name = std::string(name);
            call_->arguments += string_or_empty(function->get_object(), "arguments");
            // Pieces that each fit in a line could add up without end, so their sum is held to the
            // same bound as one line.
            if (call_->arguments.size() > ChatStreamLines::max_line) return stop_with(kArgumentsNotObject);
        }
        return true;
    }

    // The pending call as one tool_use block, its arguments whole.
    bool send_call(std::string& out) {
        // `call_` must hold a value. It is emptied before the checks, so no pending call is left
        // behind whichever way they go.
        PendingCall call = std::move(*call_);
        call_.reset();
        if (call.name.empty()) return stop_with(kCallWithoutName);
        // Name and arguments are checked before start() writes anything: if this call is the first
        // content and is bad, started() stays false and the request can still be sent elsewhere.
        auto input = call_input(call.arguments);
        if (!input) return stop_with(input.error());
        start(out);
        close_text(out);
        if (call.index) sent_indexes_.push_back(*call.index);
        ++calls_sent_;
        // Taken after close_text, so the previous block's stop event precedes this block's start.
        const std::uint64_t index = next_block_++;
        write_event(out, "content_block_start", [&](json::Writer& w) {
            w.key("index");
            w.uint(index);
            w.key("content_block");
            write_tool_use_block(w, ids_.tool_call(AgentApi::messages), call.name, js::object());
        });
        write_event(out, "content_block_delta", [&](json::Writer& w) {
            w.key("index");
            w.uint(index);
            w.key("delta");
            w.begin_object();
            w.key("type");
            w.string("input_json_delta");
            w.key("partial_json");
            // Written from the parsed object and not from the received text, so blank arguments
            // reach the client as {}.
            w.string(json::to_string(*input));
            w.end_object();
        });
        write_block_stop(out, index);
        return true;
    }

    // Called ahead of every content block and by finish; only the first call writes. The counts in
    // message_start are those read so far, zero if no usage has come yet.
    void start(std::string& out) {
        if (started_) return;
        started_ = true;
        const std::string id = ids_.next("msg_");
        write_event(out, "message_start", [&](json::Writer& w) {
            w.key("message");
            write_message(w, id, model_, [](json::Writer&) {}, nullptr, tokens_);
        });
    }

    // The stop and the final counts, which replace those message_start gave.
    void write_message_delta(std::string& out) const {
        // Needs `finish_reason_` to be set, which finish() checks before it gets here.
        const Stop stop = stop_of(*finish_reason_, matched_stop_, sequences_, calls_sent_ > 0);
        write_event(out, "message_delta", [&](json::Writer& w) {
            w.key("delta");
            w.begin_object();
            write_stop(w, &stop);
            w.key("container");
            w.null();
            w.end_object();
            w.key("usage");
            w.begin_object();
            w.key("input_tokens");
            w.uint(tokens_.input);
            w.key("cache_creation_input_tokens");
            w.uint(0);
            w.key("cache_read_input_tokens");
            w.uint(0);
            w.key("output_tokens");
            w.uint(tokens_.output);
            w.key("output_tokens_details");
            w.null();
            w.key("server_tool_use");
            w.null();
            w.end_object();
        });
    }

    void close_text(std::string& out) {
        if (!text_block_) return;
        write_block_stop(out, *text_block_);
        // Clearing the index makes the next text open a new block, and keeps this one from being
        // stopped twice.
        text_block_.reset();
    }

    static void write_block_stop(std::string& out, std::uint64_t index) {
        write_event(out, "content_block_stop", [&](json::Writer& w) {
            w.key("index");
            w.uint(index);
        });
    }

    // Returns false so that the readers can pass it straight up to the line reader; feed and
    // finish then turn `failure_` into their result.
    bool stop_with(std::string_view reason) {
        failure_ = std::string(reason);
        return false;
    }

    const std::vector<std::string> sequences_;
    const std::string model_;
    AnswerIds ids_;
    ChatStreamLines lines_;
    std::string failure_;  // why the stream is over; empty while it goes on
    bool started_ = false;
    bool done_ = false;
    bool closed_ = false;
    // Text and tool_use blocks share this one counter, as the client places blocks by index.
    std::uint64_t next_block_ = 0;
    std::optional<std::uint64_t> text_block_;  // the index of the text block still open
    std::optional<PendingCall> call_;
    std::vector<std::int64_t> sent_indexes_;
    std::size_t calls_sent_ = 0;
    std::optional<std::string> finish_reason_;
    std::string matched_stop_;
    AnswerTokens tokens_;
};

}  // namespace

// Translates a reply that came whole. Everything is checked before the first id is drawn, so a
// refused reply leaves `ids` as it was; a good one advances the caller's generator.
Result<std::string, std::string> messages_message(std::string_view reply, const js::object& request,
                                                  std::string_view model, AnswerIds& ids) {
    const auto value = parsed(reply);
    const js::object* object = value ? value->if_object() : nullptr;
    const auto* choices = object ? object->if_contains("choices") : nullptr;
    if (!choices || !choices->is_array() || choices->get_array().empty()) return fail(std::string(kNotAChatCompletion));
    // Only the first entry is translated; further choices are ignored.
    const js::object* choice = choices->get_array().front().if_object();
    const auto* message = choice ? choice->if_contains("message") : nullptr;
    if (!message || !message->is_object()) return fail(std::string(kNotAChatCompletion));

    auto text = whole_text(message->get_object());
    if (!text) return fail(std::move(text).error());
    std::vector<Call> calls;
    if (const auto* list = message->get_object().if_contains("tool_calls"); list && !list->is_null()) {
        if (!list->is_array()) return fail(std::string(kNotAChatCompletion));
        for (const auto& entry : list->get_array()) {
            auto call = whole_call(entry);
            // One bad call refuses the whole reply, so the client never gets an answer with a call
            // missing.
            if (!call) return fail(std::move(call).error());
            calls.push_back(std::move(call).value());
        }
    }
    const Stop stop = stop_of(string_or_empty(*choice, "finish_reason"), string_or_empty(*choice, "stop_reason"),
                              stop_sequences(request), !calls.empty());

    std::string out;
    json::Writer w(out);
    const std::string id = ids.next("msg_");
    write_message(
        w, id, model,
        [&](json::Writer& blocks) {
            // Empty text gets no block, and text always precedes the calls.
            if (!text->empty()) write_text_block(blocks, *text);
            for (const auto& call : calls)
                write_tool_use_block(blocks, ids.tool_call(AgentApi::messages), call.name, call.input);
        },
        &stop, tokens_of(object->if_contains("usage")));
    return out;
}

// `ids` is taken by value: the translator draws from its own copy, and the caller's generator does
// not move. Pass each stream a different seed, or their ids repeat.
std::unique_ptr<AnswerEvents> messages_events(const js::object& request, std::string model, AnswerIds ids) {
    return std::make_unique<MessagesEvents>(request, std::move(model), ids);
}

}  // namespace vestibar
