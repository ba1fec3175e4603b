/*
 * Turns a local model's chat completion into a Responses API answer, either whole from one JSON
 * reply or as server-sent events while the model still writes. Both ways collect the same
 * ResponseState, map the finish reason through ending, check tool calls in call_item and print
 * with write_response. For a stream, feed takes the bytes as they come and passes each payload
 * down to the text or the tool call handling; the finish reason closes the items, and finish
 * writes the last event. When feed or finish returns a failure, no closing event has been written,
 * and fail is what ends the stream for the client.
 */
#include "wire/responses_answer.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "json/writer.hpp"
#include "wire/chat_stream_lines.hpp"
#include "wire/json_members.hpp"

namespace vestibar {
namespace {

namespace bj = boost::json;

using Reason = std::string;

// What the response repeats of the request, in this order; kEchoedDefaults is what it says of a member the
// request left out (`user`, which has none there, is then left out too).
constexpr std::string_view kEchoed[] = {
    "background",  "instructions", "max_output_tokens", "max_tool_calls", "metadata",    "parallel_tool_calls",
    "previous_response_id", "prompt_cache_key", "reasoning", "safety_identifier", "service_tier", "store",
    "temperature", "text", "tool_choice", "tools", "top_logprobs", "top_p", "truncation", "user",
};
constexpr std::string_view kEchoedDefaults = R"({"background":false,"instructions":null,"max_output_tokens":null,
    "max_tool_calls":null,"metadata":{},"parallel_tool_calls":true,"previous_response_id":null,
    "prompt_cache_key":null,"reasoning":{"effort":null,"summary":null},"safety_identifier":null,
    "service_tier":"default","store":true,"temperature":1.0,"text":{"format":{"type":"text"}},"tool_choice":"auto",
    "tools":[],"top_logprobs":0,"top_p":1.0,"truncation":"disabled"})";

// Parsed at the first call and kept from then on. This parse has no error code and throws on bad
// JSON, so kEchoedDefaults has to stay one valid JSON object.
const bj::object& echoed_defaults() {
    static const bj::object defaults = bj::parse(kEchoedDefaults).as_object();
    return defaults;
}

// Reads a count from whatever number type the server wrote: 12 and 12.7 both give 12. A null
// object, a missing member, a value that is no number and a negative one all give 0, so callers
// can pass on the result of a failed lookup unchecked.
std::uint64_t count(const bj::object* object, std::string_view key) {
    const bj::value* value = object ? object->if_contains(key) : nullptr;
    if (!value) return 0;
    if (value->is_uint64()) return value->get_uint64();
    // Clamped before the cast, since -1 would otherwise become 18446744073709551615.
    if (value->is_int64()) return static_cast<std::uint64_t>(std::max<std::int64_t>(value->get_int64(), 0));
    // Written as "not greater than 0" so that NaN, which fails every comparison, ends here too and
    // does not reach the cast.
    if (!value->is_double() || !(value->get_double() > 0)) return 0;
    // Beyond the largest count a double can name, the cast would be undefined.
    return static_cast<std::uint64_t>(std::min(value->get_double(), 1.8e19));
}

// Token counts under the Responses API's division: `cached` is a part of `input` and `reasoning` a
// part of `output`, so neither is added to the total again.
struct ResponseTokens {
    std::uint64_t input = 0;
    std::uint64_t cached = 0;
    std::uint64_t output = 0;
    std::uint64_t reasoning = 0;
    std::uint64_t total = 0;
};

ResponseTokens tokens_of(const bj::object& usage) {
    ResponseTokens tokens;
    tokens.input = count(&usage, "prompt_tokens");
    tokens.output = count(&usage, "completion_tokens");
    tokens.cached = count(object_member(usage, "prompt_tokens_details"), "cached_tokens");
    tokens.reasoning = count(object_member(usage, "completion_tokens_details"), "reasoning_tokens");
    // The server's own total wins when it gives one; the sum only fills in for a missing member,
    // so 12 prompt and 5 completion tokens without a total give 17.
    tokens.total = usage.contains("total_tokens") ? count(&usage, "total_tokens") : tokens.input + tokens.output;
    return tokens;
}

enum class ItemKind : std::uint8_t { message, function_call, custom_tool_call };

// One item of the response's output as it stands.
struct OutputItem {
    ItemKind kind = ItemKind::message;
    std::string id;
    // A view, not a copy: assign only string literals or other text that outlives the item. The
    // same holds for the views in ResponseState and Ending.
    std::string_view status = "completed";
    std::string text;  // the message's text, a function call's arguments, a custom tool call's input
    std::string call_id;
    std::string name;
};

// Everything write_response needs of the answer. The stream fills it step by step and prints it as
// it stands at the first events and at the end; the defaults are therefore those of a response
// still running.
struct ResponseState {
    std::string id;
    std::uint64_t created_at = 0;
    std::string model;
    std::string_view status = "in_progress";
    std::string_view incomplete_reason;  // set when the status is "incomplete"
    std::optional<std::string> error;    // the message of a failed response
    std::vector<OutputItem> output;
    // Unset until the answer ends, which keeps `usage` out of the response shown by the first
    // events.
    std::optional<ResponseTokens> usage;
};

// How the chat completion's finish reason ends the response and its items.
struct Ending {
    std::string_view status = "completed";
    std::string_view incomplete_reason;
    std::string_view item_status = "completed";
};

// Only the two reasons for a cut answer are told apart: "length" gives an incomplete response with
// the reason "max_output_tokens". "stop", "tool_calls", an empty reason and unknown ones all count
// as completed. The result points at literals, so it does not depend on the argument's lifetime.
Ending ending(std::string_view finish_reason) {
    if (finish_reason == "length") return {"incomplete", "max_output_tokens", "incomplete"};
    if (finish_reason == "content_filter") return {"incomplete", "content_filter", "incomplete"};
    return {};
}

void text_member(json::Writer& w, std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
}

void count_member(json::Writer& w, std::string_view key, std::uint64_t value) {
    w.key(key);
    w.uint(value);
}

void empty_list_member(json::Writer& w, std::string_view key) {
    w.key(key);
    w.begin_array();
    w.end_array();
}

// Serves the opening part, with empty text, as well as the finished one. Annotations and logprobs
// are written as empty lists because nothing of the kind is taken from the chat completion.
void write_text_part(json::Writer& w, std::string_view text) {
    w.begin_object();
    text_member(w, "type", "output_text");
    empty_list_member(w, "annotations");
    empty_list_member(w, "logprobs");
    text_member(w, "text", text);
    w.end_object();
}

// An item as it stands, or as output_item.added shows it (`opening`: nothing said yet).
void write_item(json::Writer& w, const OutputItem& item, bool opening = false) {
    // `opening` overrides what the item holds: a function call already has its whole arguments
    // when its added event is written, but that event must show them as "" because the delta
    // follows.
    const std::string_view status = opening ? "in_progress" : item.status;
    const std::string_view said = opening ? std::string_view() : item.text;
    w.begin_object();
    text_member(w, "id", item.id);
    switch (item.kind) {
        case ItemKind::message:
            text_member(w, "type", "message");
            text_member(w, "status", status);
            w.key("content");
            w.begin_array();
            // An opening message has an empty content list, not a part with empty text; the part
            // is announced by its own content_part.added event.
            if (!opening) write_text_part(w, item.text);
            w.end_array();
            text_member(w, "role", "assistant");
            break;
        case ItemKind::function_call:
            text_member(w, "type", "function_call");
            text_member(w, "status", status);
            text_member(w, "arguments", said);
            text_member(w, "call_id", item.call_id);
            text_member(w, "name", item.name);
            break;
        case ItemKind::custom_tool_call:
            // The API's custom tool call has no status.
            text_member(w, "type", "custom_tool_call");
            text_member(w, "call_id", item.call_id);
            text_member(w, "input", said);
            text_member(w, "name", item.name);
            break;
    }
    w.end_object();
}

void write_usage(json::Writer& w, const ResponseTokens& tokens) {
    w.begin_object();
    count_member(w, "input_tokens", tokens.input);
    w.key("input_tokens_details");
    w.begin_object();
    // A chat completion's usage as read by tokens_of has no such count, so it is a fixed 0.
    count_member(w, "cache_write_tokens", 0);
    count_member(w, "cached_tokens", tokens.cached);
    w.end_object();
    count_member(w, "output_tokens", tokens.output);
    w.key("output_tokens_details");
    w.begin_object();
    count_member(w, "reasoning_tokens", tokens.reasoning);
    w.end_object();
    count_member(w, "total_tokens", tokens.total);
    w.end_object();
}

// `echo`: the request, or the members of it that kEchoed names.
void write_response(json::Writer& w, const ResponseState& response, const bj::object& echo) {
    w.begin_object();
    text_member(w, "id", response.id);
    text_member(w, "object", "response");
    count_member(w, "created_at", response.created_at);
    text_member(w, "status", response.status);
    // `error` and `incomplete_details` are written in every response, as null when there is
    // nothing to tell.
    w.key("error");
    if (response.error) {
        w.begin_object();
        text_member(w, "code", "server_error");
        text_member(w, "message", *response.error);
        w.end_object();
    } else {
        w.null();
    }
    w.key("incomplete_details");
    // The empty reason is the mark for "not incomplete", so a status of "incomplete" needs its
    // reason set along with it.
    if (response.incomplete_reason.empty()) {
        w.null();
    } else {
        w.begin_object();
        text_member(w, "reason", response.incomplete_reason);
        w.end_object();
    }
    text_member(w, "model", response.model);
    w.key("output");
    w.begin_array();
    for (const OutputItem& item : response.output) write_item(w, item);
    w.end_array();
    // The order is that of kEchoed, not of the request. A request with only `temperature` 0.2 gets
    // 0.2 back here and the default for the other members that have one.
    for (const std::string_view key : kEchoed) {
        const bj::value* value = present_member(echo, key);
        if (!value) value = echoed_defaults().if_contains(key);
        if (!value) continue;
        w.key(key);
        w.value(*value);
    }
    if (response.usage) {
        w.key("usage");
        write_usage(w, *response.usage);
    }
    w.end_object();
}

// Names of the request's tools of type "custom", copied so that they outlive the request. Entries
// of another shape are passed over, not refused; calls to a tool not in the list become function
// calls.
std::vector<std::string> custom_tool_names(const bj::object& request) {
    std::vector<std::string> names;
    const bj::value* tools = present_member(request, "tools");
    if (!tools || !tools->is_array()) return names;
    for (const bj::value& tool : tools->get_array()) {
        const bj::object* object = tool.if_object();
        const bj::string* type = object ? string_member(*object, "type") : nullptr;
        const bj::string* name = object ? string_member(*object, "name") : nullptr;
        if (type && *type == "custom" && name) names.emplace_back(*name);
    }
    return names;
}

// The local model's call as an output item: a custom tool's with its one `input`, any other a function call.
// `number` counts the calls from 1, for the reason.
Result<OutputItem, Reason> call_item(std::string name, std::string arguments, const std::vector<std::string>& custom,
                                     AnswerIds& ids, std::size_t number) {
    // Used only in failure reasons, such as "tool call 2 has no name".
    const std::string which = "tool call " + std::to_string(number);
    if (name.empty()) return fail(which + " has no name");
    // A call without arguments comes as "" from some local models.
    if (arguments.find_first_not_of(" \t\r\n") == std::string::npos) arguments = "{}";
    bj::error_code ec;
    // Parsed to check the arguments and to find a custom tool's input; a function call still
    // passes on the text the model wrote, not a version printed anew. Ids are drawn only after the
    // checks that apply to the call.
    const bj::value parsed = bj::parse(arguments, ec);
    if (ec || !parsed.is_object()) return fail(which + "'s arguments are not a JSON object");
    OutputItem item;
    item.name = std::move(name);
    // Compares item.name, as `name` has been moved from by now.
    if (std::find(custom.begin(), custom.end(), item.name) != custom.end()) {
        // A custom tool takes free text, which the model had to wrap in an object: {"input":"ls
        // -l"} becomes the bare input ls -l.
        const bj::string* input = string_member(parsed.get_object(), "input");
        if (!input) return fail(which + " is of a custom tool but has no string input");
        item.kind = ItemKind::custom_tool_call;
        item.id = ids.next("ctc_");
        item.text = *input;
    } else {
        item.kind = ItemKind::function_call;
        item.id = ids.next("fc_");
        item.text = std::move(arguments);
    }
    // Separate from the item's id: this is the one the client repeats when it returns the tool's
    // output. It is drawn here, and the id the local model gave the call is not used.
    item.call_id = ids.tool_call(AgentApi::responses);
    return item;
}

// The chat completion's one choice's message and finish reason.
struct ReplyChoice {
    // Both members point into the parsed reply, which must outlive this struct.
    const bj::object* message = nullptr;
    std::string_view finish_reason;
};

// Walks down to the first choice's message and names the first step that does not fit. Further
// choices are ignored. A missing finish reason is no failure: it comes back empty, which ending
// treats as completed.
Result<ReplyChoice, Reason> reply_choice(const bj::value& reply) {
    const bj::object* completion = reply.if_object();
    const bj::value* choices = completion ? completion->if_contains("choices") : nullptr;
    if (!choices || !choices->is_array()) return fail(std::string("the reply is not a chat completion"));
    if (choices->get_array().empty()) return fail(std::string("the reply has no choice"));
    const bj::object* choice = choices->get_array().front().if_object();
    const bj::object* message = choice ? object_member(*choice, "message") : nullptr;
    if (!message) return fail(std::string("the reply's choice has no message"));
    const bj::string* finish = string_member(*choice, "finish_reason");
    return ReplyChoice{message, finish ? std::string_view(*finish) : std::string_view()};
}

// Appends the calls in the reply's order, behind a message that is already in `output`. On failure
// the calls before the bad one stay in `output`, so the caller must drop the whole list. The items
// keep the status "completed" until the caller sets the real one.
Result<Unit, Reason> add_reply_calls(const bj::object& message, const std::vector<std::string>& custom, AnswerIds& ids,
                                     std::vector<OutputItem>& output) {
    const bj::value* calls = present_member(message, "tool_calls");
    if (!calls) return Unit{};
    if (!calls->is_array()) return fail(std::string("the reply's tool_calls are not a list"));
    for (std::size_t number = 1; const bj::value& call : calls->get_array()) {
        const bj::object* object = call.if_object();
        const bj::object* function = object ? object_member(*object, "function") : nullptr;
        const bj::string* name = function ? string_member(*function, "name") : nullptr;
        const bj::string* arguments = function ? string_member(*function, "arguments") : nullptr;
        // A missing name or missing arguments go in as empty strings and call_item decides: no
        // name is a failure, no arguments become {}.
        auto item = call_item(name ? std::string(*name) : std::string(), arguments ? std::string(*arguments) : std::string(),
                              custom, ids, number++);
        if (!item) return fail(std::move(item).error());
        output.push_back(std::move(*item));
    }
    return Unit{};
}

// The stream of one answer. Text goes out as it comes; tool calls are held until the finish reason, when
// their arguments are whole and can be checked.
class ResponsesEvents final : public AnswerEvents {
public:
    // Copies what it needs of the request, which may go away afterwards. The response's id is
    // drawn here so that each event carrying the response shows the same one.
    ResponsesEvents(const bj::object& request, std::string model, AnswerIds ids)
        : ids_(ids), custom_(custom_tool_names(request)) {
        for (const std::string_view key : kEchoed)
            if (const bj::value* value = present_member(request, key)) echo_.emplace(key, *value);
        response_.id = ids_.next("resp_");
        response_.model = std::move(model);
    }

    Result<Unit, std::string> feed(std::string_view bytes, std::string& out) override {
        // A failure is final: later calls repeat the stored reason without reading more. The name
        // is qualified because the member function fail hides the free one.
        if (failed_) return vestibar::fail(reason_);
        return read(lines_.feed(bytes, [&](std::string_view payload) { return on_payload(payload, out); }));
    }

    Result<Unit, std::string> finish(std::string& out) override {
        if (failed_) return vestibar::fail(reason_);
        // The line reader may still hand over a payload here, and it may carry the finish reason,
        // so this has to come before the check below.
        auto last = read(lines_.finish([&](std::string_view payload) { return on_payload(payload, out); }));
        if (!last) return last;
        if (!finish_reason_) {
            failed_ = true;
            reason_ = "the stream ended before its finish reason";
            return vestibar::fail(reason_);
        }
        // Writes the first two events for an answer that had neither text nor calls. It must run
        // before the status changes, or response.created would show a finished response.
        start(out);
        const Ending end = ending(*finish_reason_);
        response_.status = end.status;
        response_.incomplete_reason = end.incomplete_reason;
        // Filled in only now because the usage often comes in a chunk of its own after the finish
        // reason. Without one, zeros are written.
        response_.usage = tokens_.value_or(ResponseTokens{});
        event(out, end.status == "incomplete" ? "response.incomplete" : "response.completed", [&](json::Writer& w) {
            w.key("response");
            write_response(w, response_, echo_);
        });
        return Unit{};
    }

    void fail(std::string_view message, std::string& out) override {
        failed_ = true;
        // Before the status is set, so that a stream failing before its first content still opens
        // with a response "in_progress" and then turns to "failed".
        start(out);
        // Only a message whose text was still running can be in this state; calls enter the output
        // with their final status.
        for (OutputItem& item : response_.output)
            if (item.status == "in_progress") item.status = "incomplete";
        response_.status = "failed";
        response_.error = std::string(message);
        event(out, "response.failed", [&](json::Writer& w) {
            w.key("response");
            write_response(w, response_, echo_);
        });
    }

    bool started() const override { return started_; }

    // Zeros until a chunk with usage has been read.
    AnswerTokens tokens() const override {
        if (!tokens_) return {};
        return {tokens_->input, tokens_->output};
    }

private:
    // A tool call as its pieces arrive.
    struct PendingCall {
        // The key that joins pieces to their call, not a position: output order is the order in
        // which calls first appeared in pending_.
        std::int64_t index = 0;
        std::string name;
        std::string arguments;
    };

    // Turns the line reader's plain false into a reason. If a payload was refused, refuse has
    // already stored one; if none is stored, the reader itself stopped, over a line beyond its
    // limit.
    Result<Unit, std::string> read(bool read) {
        if (read) return Unit{};
        failed_ = true;
        if (reason_.empty()) reason_ = "a line of the stream is longer than it may be";
        return vestibar::fail(reason_);
    }

    // Stores the reason and returns false, which each caller hands up to read; failed_ is set
    // there, not here.
    bool refuse(std::string reason) {
        reason_ = std::move(reason);
        return false;
    }

    bool on_payload(std::string_view payload, std::string& out) {
        // Whatever follows [DONE] is ignored, even if it would not parse.
        if (done_) return true;
        // The end mark is not JSON, so it has to be recognised before the parse.
        if (payload == "[DONE]") {
            done_ = true;
            return true;
        }
        bj::error_code ec;
        const bj::value parsed = bj::parse(payload, ec);
        const bj::object* chunk = ec ? nullptr : parsed.if_object();
        if (!chunk) return refuse("an event that is not a chat chunk");
        if (present_member(*chunk, "error")) return refuse("the stream carried an error");
        const bj::object* usage = object_member(*chunk, "usage");
        // Each usage replaces the one before, so a server that reports running counts ends up with
        // its last.
        if (usage) tokens_ = tokens_of(*usage);
        const bj::value* choices = chunk->if_contains("choices");
        // A chunk with usage and no choices is a normal one; one with neither is refused below.
        if (!choices && usage) return true;
        if (!choices || !choices->is_array()) return refuse("an event that is not a chat chunk");
        // Taken from the first chunk with choices and then left alone. This comes before the
        // choices are read, since the first text already prints the response with its created_at.
        if (!created_at_) {
            created_at_ = true;
            response_.created_at = count(chunk, "created");
        }
        for (const bj::value& choice : choices->get_array()) {
            const bj::object* object = choice.if_object();
            if (!object) return refuse("a choice that is not an object");
            // Only the first choice is the answer.
            if (count(object, "index") != 0) continue;
            if (!on_choice(*object, out)) return false;
        }
        return true;
    }

    bool on_choice(const bj::object& choice, std::string& out) {
        // Once the items are closed, further deltas are dropped; on_payload still reads the usage
        // of such chunks.
        if (finish_reason_) return true;
        // The delta is read before the finish reason, because one chunk can carry both and close
        // would otherwise miss its last piece.
        if (const bj::object* delta = object_member(choice, "delta")) {
            const bj::string* content = string_member(*delta, "content");
            // Servers often open with an empty content; letting it through would give an answer
            // made only of tool calls an empty message.
            if (content && !content->empty()) on_text(*content, out);
            if (const bj::value* calls = present_member(*delta, "tool_calls")) {
                if (!calls->is_array()) return refuse("tool_calls that are not a list");
                for (const bj::value& call : calls->get_array())
                    if (!on_call_piece(call)) return false;
            }
        }
        const bj::string* finish = string_member(choice, "finish_reason");
        if (!finish) return true;
        finish_reason_ = std::string(*finish);
        return close(out);
    }

    void on_text(std::string_view text, std::string& out) {
        start(out);
        if (!open_message_) {
            // An index and not a pointer, as the output may move in memory when it grows. It is
            // taken before the push, so it is the new item's position.
            open_message_ = response_.output.size();
            response_.output.push_back({ItemKind::message, ids_.next("msg_"), "in_progress", {}, {}, {}});
            const OutputItem& item = response_.output.back();
            item_added(*open_message_, out);
            event(out, "response.content_part.added", [&](json::Writer& w) {
                text_position(w, item);
                w.key("part");
                write_text_part(w, {});
            });
        }
        OutputItem& item = response_.output[*open_message_];
        // The item gathers the whole text while the event carries just the new piece: "Hel" and
        // "lo" go out as two deltas, and the done events say "Hello".
        item.text.append(text);
        event(out, "response.output_text.delta", [&](json::Writer& w) {
            text_position(w, item);
            text_member(w, "delta", text);
            empty_list_member(w, "logprobs");
        });
    }

    void text_position(json::Writer& w, const OutputItem& item) const {
        text_member(w, "item_id", item.id);
        // Needs an open message, so close_message may reset open_message_ only after its last text
        // event. The content index is 0 because a message here has a single part.
        count_member(w, "output_index", *open_message_);
        count_member(w, "content_index", 0);
    }

    bool on_call_piece(const bj::value& piece) {
        const bj::object* object = piece.if_object();
        if (!object) return refuse("a tool call piece that is not an object");
        // Pieces name their call by index; a server that leaves it out starts a call with its id.
        std::int64_t index = 0;
        // With no index given, a piece with id "a" becomes call 0, a piece without an id goes on
        // with call 0, and a piece with id "b" starts call 1.
        if (const bj::value* given = present_member(*object, "index"); given && given->is_int64()) {
            index = given->get_int64();
        } else if (object->contains("id") || pending_.empty()) {
            index = pending_.empty() ? 0 : pending_.back().index + 1;
        } else {
            index = pending_.back().index;
        }
        // Searches all the calls and not just the last, since pieces of several calls may arrive
        // mixed.
        auto call = std::find_if(pending_.begin(), pending_.end(), [&](const PendingCall& c) { return c.index == index; });
        if (call == pending_.end()) call = pending_.insert(pending_.end(), PendingCall{index, {}, {}});
        const bj::object* function = object_member(*object, "function");
        if (!function) return true;
        // Some servers repeat the name in every piece.
        if (const bj::string* name = string_member(*function, "name"); name && call->name.empty()) call->name = *name;
        // Pieces are joined unchecked: {"a": and 1} are no JSON apart, only together. call_item
        // checks the result when the finish reason comes.
        if (const bj::string* arguments = string_member(*function, "arguments")) call->arguments.append(*arguments);
        return true;
    }

    // The finish reason: the text's item ends, and the tool calls, all checked first, go out whole.
    bool close(std::string& out) {
        const Ending end = ending(*finish_reason_);
        std::vector<OutputItem> calls;
        // A pass of its own that writes no events: if the second call is bad, the first has not
        // been sent to a client that might already run it.
        for (PendingCall& call : pending_) {
            auto item = call_item(std::move(call.name), std::move(call.arguments), custom_, ids_, calls.size() + 1);
            if (!item) return refuse(std::move(item).error());
            calls.push_back(std::move(*item));
        }
        pending_.clear();
        // The message ends before the calls are added, so its done events come before the first
        // call's events.
        if (open_message_) close_message(end.item_status, out);
        // An answer with calls and no text has not sent its first events yet.
        if (!calls.empty()) start(out);
        for (OutputItem& call : calls) {
            call.status = end.item_status;
            emit_call(std::move(call), out);
        }
        return true;
    }

    // Ends the text in the order that mirrors its opening: text, part, item. The status is set
    // first because item_done prints the item.
    void close_message(std::string_view status, std::string& out) {
        OutputItem& item = response_.output[*open_message_];
        item.status = status;
        event(out, "response.output_text.done", [&](json::Writer& w) {
            text_position(w, item);
            text_member(w, "text", item.text);
            empty_list_member(w, "logprobs");
        });
        event(out, "response.content_part.done", [&](json::Writer& w) {
            text_position(w, item);
            w.key("part");
            write_text_part(w, item.text);
        });
        item_done(*open_message_, out);
        open_message_.reset();
    }

    void emit_call(OutputItem call, std::string& out) {
        const std::size_t index = response_.output.size();
        response_.output.push_back(std::move(call));
        // Stays valid to the end of the method because nothing is added to the output meanwhile.
        const OutputItem& item = response_.output.back();
        item_added(index, out);
        // The whole arguments (a custom tool's input) in one delta: they were held until they could be checked.
        const bool custom = item.kind == ItemKind::custom_tool_call;
        const auto position = [&](json::Writer& w) {
            text_member(w, "item_id", item.id);
            count_member(w, "output_index", index);
        };
        event(out, custom ? "response.custom_tool_call_input.delta" : "response.function_call_arguments.delta",
              [&](json::Writer& w) {
                  position(w);
                  text_member(w, "delta", item.text);
              });
        event(out, custom ? "response.custom_tool_call_input.done" : "response.function_call_arguments.done",
              [&](json::Writer& w) {
                  position(w);
                  if (!custom) text_member(w, "name", item.name);
                  text_member(w, custom ? "input" : "arguments", item.text);
              });
        item_done(index, out);
    }

    void item_added(std::size_t index, std::string& out) {
        // Printed as opening, whatever the item already holds; item_done prints the same item in
        // full.
        event(out, "response.output_item.added", [&](json::Writer& w) {
            count_member(w, "output_index", index);
            w.key("item");
            write_item(w, response_.output[index], true);
        });
    }

    void item_done(std::size_t index, std::string& out) {
        event(out, "response.output_item.done", [&](json::Writer& w) {
            count_member(w, "output_index", index);
            w.key("item");
            write_item(w, response_.output[index]);
        });
    }

    // The response's first two events, once: nothing goes out before the answer's first content or its end.
    void start(std::string& out) {
        if (started_) return;
        // Both events print the same state, so anything they should show, such as created_at, has
        // to be set before this runs.
        started_ = true;
        for (const std::string_view type : {"response.created", "response.in_progress"}) {
            event(out, type, [&](json::Writer& w) {
                w.key("response");
                write_response(w, response_, echo_);
            });
        }
    }

    // Appends one server-sent event: its type, one data line with the JSON, and the blank line
    // that ends it. The type is repeated inside the JSON. Numbers run from 0 without gaps in the
    // order of writing, so response.created is 0 and response.in_progress is 1.
    template <typename F>
    void event(std::string& out, std::string_view type, F&& members) {
        out += "event: ";
        out += type;
        out += "\ndata: ";
        json::Writer w(out);
        w.begin_object();
        text_member(w, "type", type);
        count_member(w, "sequence_number", sequence_++);
        members(w);
        w.end_object();
        out += "\n\n";
    }

    AnswerIds ids_;
    std::vector<std::string> custom_;
    bj::object echo_;
    ChatStreamLines lines_;
    ResponseState response_;
    // Whether created_at has been taken; the value itself cannot tell, since a chunk without
    // `created` gives 0.
    bool created_at_ = false;
    std::uint64_t sequence_ = 0;
    std::optional<std::size_t> open_message_;
    std::vector<PendingCall> pending_;
    // Also the mark that the answer is complete: without it finish fails, and with it on_choice
    // ignores the rest.
    std::optional<std::string> finish_reason_;
    // Kept apart from response_.usage until finish, so a failed response is written without
    // `usage`.
    std::optional<ResponseTokens> tokens_;
    bool started_ = false;
    bool done_ = false;
    bool failed_ = false;
    std::string reason_;
};

}  // namespace

// The whole answer at once, or the first reason why the reply cannot be carried. `ids` is taken by
// reference, so the ids drawn here move the caller's generator on.
Result<std::string, std::string> responses_response(std::string_view reply, const boost::json::object& request,
                                                    std::string_view model, AnswerIds& ids) {
    bj::error_code ec;
    const bj::value parsed = bj::parse(reply, ec);
    if (ec) return fail(std::string("the reply is not JSON"));
    auto choice = reply_choice(parsed);
    if (!choice) return fail(std::move(choice).error());
    const Ending end = ending(choice->finish_reason);
    ResponseState response;
    response.id = ids.next("resp_");
    response.created_at = count(parsed.if_object(), "created");
    response.model = model;
    response.status = end.status;
    response.incomplete_reason = end.incomplete_reason;
    if (const bj::value* content = present_member(*choice->message, "content")) {
        const bj::string* text = content->if_string();
        if (!text) return fail(std::string("the reply's content is not text"));
        // Empty text makes no message, so a reply with only tool calls has only those as output.
        // The message goes in first, ahead of the calls.
        if (!text->empty()) response.output.push_back({ItemKind::message, ids.next("msg_"), end.item_status, std::string(*text), {}, {}});
    }
    auto calls = add_reply_calls(*choice->message, custom_tool_names(request), ids, response.output);
    if (!calls) return fail(std::move(calls).error());
    // The calls arrive marked "completed"; a finish reason of "length" makes them and the message
    // "incomplete" alike.
    for (OutputItem& item : response.output) item.status = end.item_status;
    const bj::object* usage = object_member(parsed.get_object(), "usage");
    // A finished response has its `usage` in any case, with zeros when the reply gave none.
    response.usage = usage ? tokens_of(*usage) : ResponseTokens{};
    std::string out;
    json::Writer w(out);
    // The whole request can serve as the echo, since write_response picks out only the members in
    // kEchoed.
    write_response(w, response, request);
    return out;
}

std::unique_ptr<AnswerEvents> responses_events(const boost::json::object& request, std::string model, AnswerIds ids) {
    return std::make_unique<ResponsesEvents>(request, std::move(model), ids);
}

}  // namespace vestibar
