/*
 * Turns the JSON body of a Messages API request into a ChatCompletionRequest, or into a short
 * reason why it cannot be carried over. chat_request_from_messages drives the work: it refuses
 * unsupported settings first, then reads the model, the messages, the tools and the remaining
 * settings, and the first failure ends the translation. The helpers hand their error text up
 * unchanged through Translated. The turn readers append to one shared list of chat messages,
 * because a single client turn can become several of them, while add_tools and add_settings fill
 * the request in place. A list or request left half filled by a failure is dropped, so callers see
 * a complete request or none.
 */
#include "wire/messages_request.hpp"


#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "wire/json_members.hpp"
#include "wire/system_prompt.hpp"

namespace vestibar {
namespace {

namespace js = boost::json;

// Either a translated piece or the reason it failed; the reason travels up to the caller of
// chat_request_from_messages as it is.
template <typename T>
using Translated = Result<T, std::string>;

// A name the client chose, as it appears in a reason for the log: quoted, and short.
std::string named(std::string_view name) { return debug_quote(utf8_prefix(name, 64)); }

// Lenient by design of its return: a missing member, a null and a value of another type all give
// nothing, so a temperature of "0.5" in quotes counts as unset and does not fail the request.
std::optional<float> number_member(const js::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (!value || !value->is_number()) return std::nullopt;
    // Reading through double accepts integers and fractions alike, so 1 and 1.0 give the same
    // float.
    return static_cast<float>(value->to_number<double>());
}

// Text blocks joined by a line feed, as one text: what a system prompt or a tool result becomes.
Translated<std::string> joined_text(const js::value& content, std::string_view where) {
    // A plain string passes through untouched, even when empty; an empty list likewise ends as an
    // empty text, not as a failure.
    if (content.is_string()) return std::string(content.get_string());
    if (!content.is_array()) return fail(std::string(where) + " is neither text nor a list of blocks");
    std::string text;
    // A flag, not text.empty(), decides on the separator, so an empty first block still counts:
    // the blocks "" and "a" give a line feed followed by "a".
    bool first = true;
    for (const auto& block : content.get_array()) {
        const js::object* object = block.if_object();
        const js::string* part = object && type_of(*object) == "text" ? string_member(*object, "text") : nullptr;
        if (!part) return fail(std::string(where) + " holds a block that is not text");
        if (!first) text += '\n';
        first = false;
        text.append(part->data(), part->size());
    }
    return text;
}

// An image block as the URL a chat part carries: the data itself as a data URL, or the image's address.
Translated<std::string> image_url(const js::object& block) {
    // A source that is missing and one that is not an object end in the same failure, since both
    // leave `object` null.
    const auto* source = block.if_contains("source");
    const js::object* object = source ? source->if_object() : nullptr;
    if (!object) return fail(std::string("an image block without a source"));
    const std::string_view type = type_of(*object);
    if (type == "url") {
        if (const auto* url = string_member(*object, "url")) return std::string(*url);
    } else if (type == "base64") {
        // Both members are needed to build the URL. With media type image/png and data AAAA the
        // result is data:image/png;base64,AAAA; the data is passed on without being decoded.
        const auto* media_type = string_member(*object, "media_type");
        const auto* data = string_member(*object, "data");
        if (media_type && data) {
            std::string url = "data:";
            url.append(media_type->data(), media_type->size());
            url += ";base64,";
            url.append(data->data(), data->size());
            return url;
        }
    }
    // Reached by an unknown source type, and also by a known one that lacks its members: a source
    // of type url without a url string is reported here under the name url.
    return fail("an image of source " + named(type));
}

// `content` is optional because an assistant message that only calls tools carries none.
ChatMessage message_of(MessageRole role, std::optional<MessageContent> content) {
    ChatMessage message;
    message.role = role;
    message.content = std::move(content);
    return message;
}

// Text parts alone become one text, as most local servers take it best; with an image, parts.
MessageContent content_of(MessageContent::Parts parts) {
    // One part that is not text is enough to keep the whole list as parts, in order. Moving
    // `parts` out while the loop runs over it is sound only because the function returns at once.
    // An empty list never enters the loop and takes the text path below.
    for (const auto& part : parts)
        if (!std::holds_alternative<TextPart>(part)) return MessageContent(std::move(parts));
    return MessageContent(std::move(parts)).text_content();
}

// One tool_result block becomes one chat message of its own, tied to the call it answers by the id
// that tool_call copied into the assistant's ToolCall. A result with missing or null content still
// yields a message, with empty text, so the call does not stay unanswered. Content blocks other
// than text, such as images, fail in joined_text.
Translated<ChatMessage> tool_message(const js::object& block) {
    const auto* id = string_member(block, "tool_use_id");
    if (!id) return fail(std::string("a tool_result block without tool_use_id"));
    std::string text;
    if (const auto* content = block.if_contains("content"); content && !content->is_null()) {
        auto joined = joined_text(*content, "a tool_result's content");
        if (!joined) return fail(std::move(joined).error());
        text = std::move(joined).value();
    }
    ChatMessage message = message_of(MessageRole::tool, MessageContent(std::move(text)));
    message.tool_call_id = std::string(*id);
    return message;
}

// Calls `each(block, type)` for the blocks of a turn, in order, until one fails. Thinking blocks are the
// upstream model's own and stay out.
template <typename Each>
Translated<Unit> for_each_block(const js::value& content, std::string_view turn, Each&& each) {
    // `turn` opens each reason, as in "a user message holds a block that is not an object". An
    // empty list succeeds without a single call of `each`.
    if (!content.is_array()) return fail(std::string(turn) + " whose content is neither text nor blocks");
    for (const auto& value : content.get_array()) {
        const js::object* block = value.if_object();
        if (!block) return fail(std::string(turn) + " holds a block that is not an object");
        const std::string_view type = type_of(*block);
        // Skipped before `each` sees them; otherwise the callbacks would refuse them as blocks of
        // an unknown type.
        if (type == "thinking" || type == "redacted_thinking") continue;
        if (auto done = each(*block, type); !done) return done;
    }
    return Unit{};
}

// An empty text is accepted; only a block without a text string fails.
Translated<std::string> block_text(const js::object& block) {
    const auto* text = string_member(block, "text");
    if (!text) return fail(std::string("a text block without text"));
    return std::string(*text);
}

// A user turn: its tool results first, each a `tool` message in its order (they must follow the assistant's
// calls), then what else it says as one user message.
Translated<Unit> add_user_turn(const js::value& content, std::vector<ChatMessage>& out) {
    if (content.is_string()) {
        out.push_back(message_of(MessageRole::user, MessageContent(std::string(content.get_string()))));
        return Unit{};
    }
    // Text and images gather here while tool results go straight to `out`, and that is what puts
    // the results first. The blocks text A, tool_result 1, text B give a tool message for 1, then
    // one user message made of A and B.
    MessageContent::Parts parts;
    bool tool_results = false;
    auto read = for_each_block(content, "a user message", [&](const js::object& block, std::string_view type) -> Translated<Unit> {
        if (type == "text") {
            auto text = block_text(block);
            if (!text) return fail(std::move(text).error());
            parts.push_back(TextPart{std::move(text).value(), {}});
        } else if (type == "image") {
            auto url = image_url(block);
            if (!url) return fail(std::move(url).error());
            parts.push_back(ImagePart{ImageUrl{std::move(url).value(), std::nullopt, {}}, {}});
        } else if (type == "tool_result") {
            auto message = tool_message(block);
            if (!message) return fail(std::move(message).error());
            // If a later block fails, this message is already in `out`; chat_messages then returns
            // the error and its list goes with it.
            out.push_back(std::move(message).value());
            tool_results = true;
        } else {
            return fail("a user message holds a " + named(type) + " block");
        }
        return Unit{};
    });
    if (!read) return read;
    // A turn of tool results alone adds no user message. A turn with neither results nor parts,
    // such as an empty list, still adds one, so the turn does not vanish from the conversation.
    if (!parts.empty() || !tool_results) out.push_back(message_of(MessageRole::user, content_of(std::move(parts))));
    return Unit{};
}

// Turns a tool_use block into a function call. The id must be kept as it came, because the later
// tool message refers to it.
Translated<ToolCall> tool_call(const js::object& block) {
    const auto* id = string_member(block, "id");
    const auto* name = string_member(block, "name");
    if (!id || !name) return fail(std::string("a tool_use block without id or name"));
    const auto* input = block.if_contains("input");
    ToolCall call;
    call.id = std::string(*id);
    call.type = "function";
    call.function.name = std::string(*name);
    // The chat form carries arguments as a string of JSON text, not as a nested value, so the
    // input is serialized here. A block without input becomes the empty object "{}".
    call.function.arguments = input ? json::to_string(*input) : std::string("{}");
    return call;
}

// An assistant turn: its text as the content, its tool_use blocks as tool_calls.
Translated<Unit> add_assistant_turn(const js::value& content, std::vector<ChatMessage>& out) {
    if (content.is_string()) {
        out.push_back(message_of(MessageRole::assistant, MessageContent(std::string(content.get_string()))));
        return Unit{};
    }
    // Optional, so that a turn without any text block can be told from one whose text is empty.
    std::optional<std::string> text;
    std::vector<ToolCall> calls;
    auto read = for_each_block(content, "an assistant message", [&](const js::object& block, std::string_view type) -> Translated<Unit> {
        if (type == "text") {
            auto part = block_text(block);
            if (!part) return fail(std::move(part).error());
            // The first text block creates the string and each later one is set off by a line
            // feed: "a" and "b" give "a", a line feed, "b".
            if (text) *text += '\n';
            else text.emplace();
            *text += *part;
        } else if (type == "tool_use") {
            auto call = tool_call(block);
            if (!call) return fail(std::move(call).error());
            calls.push_back(std::move(call).value());
        } else {
            return fail("an assistant message holds a " + named(type) + " block");
        }
        return Unit{};
    });
    if (!read) return read;
    ChatMessage message = message_of(MessageRole::assistant, std::nullopt);
    // The message ends up with content, calls or both. Calls without text leave the content unset;
    // a turn with neither, such as one holding only thinking blocks, gets an empty text.
    if (text || calls.empty()) message.content = MessageContent(text.value_or(std::string()));
    if (!calls.empty()) message.tool_calls = std::move(calls);
    out.push_back(std::move(message));
    return Unit{};
}

// Builds the conversation in the client's order, with the top-level system prompt in front. A
// missing or null `system` is passed over, while `messages` must be a list.
Translated<std::vector<ChatMessage>> chat_messages(const js::object& body) {
    std::vector<ChatMessage> out;
    if (const auto* system = body.if_contains("system"); system && !system->is_null()) {
        auto text = joined_text(*system, "system");
        if (!text) return fail(std::move(text).error());
        // An empty prompt, given as "" or as an empty list, adds no message.
        if (!text->empty()) out.push_back(message_of(MessageRole::system, MessageContent(std::move(text).value())));
    }
    const auto* messages = body.if_contains("messages");
    if (!messages || !messages->is_array()) return fail(std::string("no list of messages"));
    for (const auto& value : messages->get_array()) {
        const js::object* message = value.if_object();
        if (!message) return fail(std::string("a message that is not an object"));
        const auto* role = string_member(*message, "role");
        const auto* content = message->if_contains("content");
        if (!role || !content) return fail(std::string("a message without role or content"));
        // Starts as a success because the system branch below reports its own failure and never
        // assigns it.
        Translated<Unit> added = Unit{};
        if (*role == "user") {
            added = add_user_turn(*content, out);
        } else if (*role == "assistant") {
            added = add_assistant_turn(*content, out);
        } else if (*role == "system") {
            auto text = joined_text(*content, "a system message");
            if (!text) return fail(std::move(text).error());
            out.push_back(message_of(MessageRole::system, MessageContent(std::move(text).value())));
        } else {
            return fail("a message of role " + named(*role));
        }
        if (!added) return fail(std::move(added).error());
    }
    // System messages can come from `system` and from any place among the messages, so this has to
    // run once the list is complete.
    lead_with_one_system_message(out);
    return out;
}

// The client's own tools as functions; the API's hosted and built-in tools (typed, without an
// input_schema to pass on) only its own servers run, and are left out.
Translated<std::vector<Tool>> function_tools(const js::value& tools) {
    // An empty list is accepted and gives no tools; add_tools then leaves the request without any.
    if (!tools.is_array()) return fail(std::string("tools is not a list"));
    std::vector<Tool> out;
    for (const auto& value : tools.get_array()) {
        const js::object* tool = value.if_object();
        if (!tool) return fail(std::string("a tool that is not an object"));
        const auto* type = tool->if_contains("type");
        // A missing or null type and "custom" mark a client's own tool. Any other type is skipped
        // before the checks below, so a typed tool without input_schema does not fail the request.
        if (type && !type->is_null() && !(type->is_string() && type->get_string() == "custom")) continue;
        const auto* name = string_member(*tool, "name");
        const auto* schema = tool->if_contains("input_schema");
        if (!name || !schema || !schema->is_object()) return fail(std::string("a tool without name or input_schema"));
        Tool function;
        function.type = "function";
        function.function.name = std::string(*name);
        if (const auto* description = string_member(*tool, "description"))
            function.function.description = std::string(*description);
        function.function.parameters = *schema;
        out.push_back(std::move(function));
    }
    return out;
}

// Looks only through the tools that function_tools kept, so a choice naming a tool that was left
// out is refused.
bool offers(const std::vector<Tool>& tools, std::string_view name) {
    for (const auto& tool : tools)
        if (tool.function.name == name) return true;
    return false;
}

// tool_choice as the chat form, and whether calls must come one at a time; nothing when the choice is
// left to the model.
struct Choice {
    // Stays empty when the body has no tool_choice; an explicit auto fills it with the word
    // "auto".
    std::optional<ToolChoice> choice;
    bool one_call_at_a_time = false;
};

Translated<Choice> tool_choice(const js::value& value, const std::vector<Tool>& tools) {
    const js::object* object = value.if_object();
    if (!object) return fail(std::string("tool_choice is not an object"));
    Choice out;
    if (const auto* flag = object->if_contains("disable_parallel_tool_use"); flag && flag->is_bool())
        out.one_call_at_a_time = flag->get_bool();
    const std::string_view type = type_of(*object);
    if (type == "auto") {
        out.choice = std::string("auto");
    } else if (type == "none") {
        out.choice = std::string("none");
        // With no calls allowed, their number no longer matters, so the flag is cleared and no
        // parallel_tool_calls member is sent.
        out.one_call_at_a_time = false;
    } else if (type == "any") {
        // The chat form's word for "any" is "required", a demand nothing could meet once no tool
        // is left.
        if (tools.empty()) return fail(std::string("tool_choice any without a tool the local model may call"));
        out.choice = std::string("required");
    } else if (type == "tool") {
        const auto* name = string_member(*object, "name");
        if (!name || !offers(tools, *name)) return fail(std::string("tool_choice names a tool the local model is not given"));
        ToolChoiceObject named_tool;
        named_tool.type = "function";
        named_tool.function.name = std::string(*name);
        out.choice = std::move(named_tool);
    } else {
        return fail("a tool_choice of type " + named(type));
    }
    return out;
}

// The tools are read first because tool_choice is checked against them. The choice is checked even
// when no tool remains, so "any" without tools fails, while "auto" or "none" is quietly dropped
// with the early return.
Translated<Unit> add_tools(const js::object& body, ChatCompletionRequest& request) {
    std::vector<Tool> tools;
    if (const auto* value = body.if_contains("tools"); value && !value->is_null()) {
        auto read = function_tools(*value);
        if (!read) return fail(std::move(read).error());
        tools = std::move(read).value();
    }
    Choice choice;
    if (const auto* value = body.if_contains("tool_choice"); value && !value->is_null()) {
        auto read = tool_choice(*value, tools);
        if (!read) return fail(std::move(read).error());
        choice = std::move(read).value();
    }
    // Without tools a chat request carries no choice among them.
    if (tools.empty()) return Unit{};
    request.tools = std::move(tools);
    request.tool_choice = std::move(choice.choice);
    // Appended as JSON text, leading comma included, after whatever the string already holds. Only
    // the value false is ever written; without the flag the member is left out.
    if (choice.one_call_at_a_time) request.unknown_members += R"(,"parallel_tool_calls":false)";
    return Unit{};
}

Translated<Unit> add_settings(const js::object& body, ChatCompletionRequest& request) {
    if (const auto* value = body.if_contains("max_tokens"); value && !value->is_null()) {
        // The parser may hold an integer as signed or unsigned, so both kinds are tested against
        // the 32-bit range. 0 and 4096 pass; -1, 4294967296 and the fraction form 1024.0 fail. The
        // cast below depends on this test to keep the value whole.
        const bool fits = (value->is_uint64() && value->get_uint64() <= std::numeric_limits<std::uint32_t>::max()) ||
                          (value->is_int64() && value->get_int64() >= 0 &&
                           value->get_int64() <= std::numeric_limits<std::uint32_t>::max());
        if (!fits) return fail(std::string("max_tokens is not a count"));
        request.max_tokens = static_cast<std::uint32_t>(value->to_number<std::uint64_t>());
    }
    // Unlike max_tokens, a temperature or top_p of the wrong type is ignored, as number_member
    // gives nothing for it.
    request.temperature = number_member(body, "temperature");
    request.top_p = number_member(body, "top_p");
    if (const auto* value = body.if_contains("stop_sequences"); value && !value->is_null()) {
        if (!value->is_array()) return fail(std::string("stop_sequences is not a list"));
        std::vector<std::string> stop;
        for (const auto& sequence : value->get_array()) {
            if (!sequence.is_string()) return fail(std::string("a stop sequence that is not text"));
            stop.emplace_back(sequence.get_string());
        }
        // An empty list leaves `stop` unset instead of sending a list without entries.
        if (!stop.empty()) request.stop = std::move(stop);
    }
    // A `stream` that is not a boolean leaves the request's default in place.
    if (const auto* stream = body.if_contains("stream"); stream && stream->is_bool()) request.stream = stream->get_bool();
    return Unit{};
}

// Settings the local model cannot honour and whose answer the client would not take for the one it asked:
// servers the API reaches for it, a format the output must follow. Other settings (thinking, metadata,
// service tiers, effort, ...) change nothing a client reads and are left out.
std::optional<std::string> uncarried_setting(const js::object& body) {
    // Only a list with at least one server counts; an empty list asks for nothing and passes.
    if (const auto* servers = body.if_contains("mcp_servers");
        servers && servers->is_array() && !servers->get_array().empty())
        return "mcp_servers";
    // An output_config without a format, or with a null one, passes, and its other members are not
    // looked at.
    if (const auto* output = body.if_contains("output_config"); output && output->is_object())
        if (const auto* format = output->get_object().if_contains("format"); format && !format->is_null())
            return "output_config.format";
    return std::nullopt;
}

}  // namespace

// Tests the uncarried settings before anything else, so their reason wins over any other problem
// in the same body. The model name goes into the request exactly as the client wrote it.
Result<ChatCompletionRequest, std::string> chat_request_from_messages(const js::object& body) {
    if (const auto setting = uncarried_setting(body)) return fail("it sets " + *setting);
    ChatCompletionRequest request;
    const auto* model = string_member(body, "model");
    if (!model) return fail(std::string("no model"));
    request.model = std::string(*model);
    auto messages = chat_messages(body);
    if (!messages) return fail(std::move(messages).error());
    request.messages = std::move(messages).value();
    if (auto tools = add_tools(body, request); !tools) return fail(std::move(tools).error());
    if (auto settings = add_settings(body, request); !settings) return fail(std::move(settings).error());
    return request;
}

}  // namespace vestibar
