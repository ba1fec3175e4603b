#include "wire/responses_request.hpp"


#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/quote.hpp"
#include "json/writer.hpp"
#include "wire/system_prompt.hpp"
#include "wire/json_members.hpp"

namespace vestibar {
namespace {

namespace bj = boost::json;

template <typename T>
using Read = Result<T, std::string>;

// The one string argument a custom tool takes in its place as a function.
constexpr std::string_view kCustomInput = "input";
constexpr std::string_view kCustomParameters =
    R"({"type":"object","properties":{"input":{"type":"string"}},"required":["input"]})";

std::optional<double> number(const bj::value& value) {
    if (value.is_double()) return value.get_double();
    if (value.is_int64()) return static_cast<double>(value.get_int64());
    if (value.is_uint64()) return static_cast<double>(value.get_uint64());
    return std::nullopt;
}

Read<MessageRole> role_of(const bj::object& item) {
    const bj::string* role = string_member(item, "role");
    if (!role) return fail(std::string("a message without a role"));
    if (*role == "user") return MessageRole::user;
    if (*role == "assistant") return MessageRole::assistant;
    // Local models' chat templates know "system"; many refuse "developer", which means the same.
    if (*role == "system" || *role == "developer") return MessageRole::system;
    return fail("a message of role " + debug_quote(*role));
}

Read<ContentPart> content_part(const bj::value& value) {
    const bj::object* part = value.if_object();
    if (!part) return fail(std::string("a content part that is not an object"));
    const std::string_view type = type_of(*part);
    // Text the client wrote, and what the model said earlier (its text or its refusal), all read as text.
    if (type == "input_text" || type == "output_text" || type == "refusal") {
        const bj::string* text = string_member(*part, type == "refusal" ? "refusal" : "text");
        if (!text) return fail("a content part of type " + debug_quote(type) + " without its text");
        return ContentPart(TextPart{std::string(*text), {}});
    }
    if (type == "input_image") {
        const bj::string* url = string_member(*part, "image_url");
        if (!url) return fail(std::string("an input_image part without image_url"));
        ImageUrl image{std::string(*url), std::nullopt, {}};
        if (const bj::string* detail = string_member(*part, "detail")) image.detail = std::string(*detail);
        return ContentPart(ImagePart{std::move(image), {}});
    }
    return fail("a content part of type " + debug_quote(type));
}

// One text part stays plain text, which every local chat template reads; more parts stay apart.
Read<MessageContent> content_of(const bj::value& value) {
    if (const bj::string* text = value.if_string()) return MessageContent(std::string(*text));
    const bj::array* list = value.if_array();
    if (!list) return fail(std::string("content that is neither text nor a list of parts"));
    MessageContent::Parts parts;
    parts.reserve(list->size());
    for (const bj::value& element : *list) {
        auto part = content_part(element);
        if (!part) return fail(std::move(part).error());
        parts.push_back(std::move(*part));
    }
    if (parts.size() == 1)
        if (auto* text = std::get_if<TextPart>(&parts.front())) return MessageContent(std::move(text->text));
    return MessageContent(std::move(parts));
}

// What the model said in one message is one text, as its parts are pieces of one answer.
std::optional<MessageContent> model_text(const MessageContent::Parts& parts) {
    std::string text;
    for (const ContentPart& part : parts) {
        const auto* piece = std::get_if<TextPart>(&part);
        if (!piece) return std::nullopt;
        text += piece->text;
    }
    return MessageContent(std::move(text));
}

Read<ChatMessage> message(const bj::object& item) {
    auto role = role_of(item);
    if (!role) return fail(std::move(role).error());
    const bj::value* content = item.if_contains("content");
    if (!content) return fail(std::string("a message without content"));
    auto read = content_of(*content);
    if (!read) return fail(std::move(read).error());
    ChatMessage out;
    out.role = *role;
    out.content = std::move(*read);
    if (out.role == MessageRole::assistant && !out.content->is_text()) out.content = model_text(out.content->parts());
    if (!out.content) return fail(std::string("an image in the model's own message"));
    return out;
}

// The assistant turn a call belongs to: the one just before when it is the model's (its text, or the calls
// it made at once), else a new one without text.
ChatMessage& assistant_turn(std::vector<ChatMessage>& messages) {
    if (messages.empty() || messages.back().role != MessageRole::assistant) {
        ChatMessage turn;
        turn.role = MessageRole::assistant;
        messages.push_back(std::move(turn));
    }
    ChatMessage& turn = messages.back();
    if (!turn.tool_calls) turn.tool_calls.emplace();
    return turn;
}

Read<Unit> add_call(const bj::object& item, bool custom, std::vector<ChatMessage>& messages) {
    const bj::string* call_id = string_member(item, "call_id");
    const bj::string* name = string_member(item, "name");
    const bj::string* given = string_member(item, custom ? "input" : "arguments");
    if (!call_id || !name || !given)
        return fail(std::string(custom ? "a custom_tool_call without call_id, name or input"
                                       : "a function_call without call_id, name or arguments"));
    std::string arguments;
    if (custom) {
        json::Writer writer(arguments);
        writer.begin_object();
        writer.key(kCustomInput);
        writer.string(*given);
        writer.end_object();
    } else {
        arguments = *given;
    }
    ToolCall call;
    call.id = *call_id;
    call.type = "function";
    call.function.name = *name;
    call.function.arguments = std::move(arguments);
    assistant_turn(messages).tool_calls->push_back(std::move(call));
    return Unit{};
}

// A tool's output is text for the local model: a string, or its text parts.
Read<Unit> add_output(const bj::object& item, std::vector<ChatMessage>& messages) {
    const bj::string* call_id = string_member(item, "call_id");
    const bj::value* output = item.if_contains("output");
    if (!call_id || !output) return fail(std::string("a tool output without call_id or output"));
    auto content = content_of(*output);
    if (!content) return fail("a tool output with " + content.error());
    if (!content->is_text())
        for (const ContentPart& part : content->parts())
            if (!std::holds_alternative<TextPart>(part)) return fail(std::string("a tool output with an image"));
    ChatMessage out;
    out.role = MessageRole::tool;
    out.tool_call_id = std::string(*call_id);
    out.content = MessageContent(content->text_content());
    messages.push_back(std::move(out));
    return Unit{};
}

Read<Unit> add_item(const bj::value& value, std::vector<ChatMessage>& messages) {
    const bj::object* item = value.if_object();
    if (!item) return fail(std::string("an input item that is not an object"));
    const std::string_view type = type_of(*item);
    // A message may come without its type (the easy form); an item reference comes with neither.
    if (type == "message" || (type.empty() && item->contains("role"))) {
        auto read = message(*item);
        if (!read) return fail(std::move(read).error());
        messages.push_back(std::move(*read));
        return Unit{};
    }
    if (type == "function_call" || type == "custom_tool_call") return add_call(*item, type != "function_call", messages);
    if (type == "function_call_output" || type == "custom_tool_call_output") return add_output(*item, messages);
    // What the model thought is its own; the local model is not shown it.
    if (type == "reasoning") return Unit{};
    return fail("an input item of type " + debug_quote(type.empty() ? "item_reference" : type));
}

Read<Unit> add_input(const bj::object& body, std::vector<ChatMessage>& messages) {
    const bj::value* input = present_member(body, "input");
    if (!input) return Unit{};
    if (const bj::string* text = input->if_string()) {
        ChatMessage user;
        user.content = MessageContent(std::string(*text));
        messages.push_back(std::move(user));
        return Unit{};
    }
    const bj::array* items = input->if_array();
    if (!items) return fail(std::string("input that is neither text nor a list of items"));
    for (const bj::value& item : *items) {
        auto added = add_item(item, messages);
        if (!added) return added;
    }
    return Unit{};
}

const bj::value& custom_parameters() {
    static const bj::value parameters = bj::parse(kCustomParameters);
    return parameters;
}

// A custom tool's input may follow a grammar, which only its description can tell the local model.
std::optional<std::string> custom_description(const bj::object& tool) {
    std::optional<std::string> description;
    if (const bj::string* given = string_member(tool, "description")) description = std::string(*given);
    const bj::value* format = present_member(tool, "format");
    const bj::object* grammar = format ? format->if_object() : nullptr;
    if (!grammar || type_of(*grammar) != "grammar") return description;
    const bj::string* definition = string_member(*grammar, "definition");
    if (!definition) return description;
    const bj::string* syntax = string_member(*grammar, "syntax");
    std::string text = description ? *description + "\n\n" : std::string();
    text += "The input follows this " + (syntax ? std::string(*syntax) + " " : std::string()) + "grammar:\n";
    text += *definition;
    return text;
}

// Function and custom tools; hosted tools run only upstream and are left out.
Read<std::vector<Tool>> tools_of(const bj::object& body) {
    std::vector<Tool> tools;
    const bj::value* given = present_member(body, "tools");
    if (!given) return tools;
    const bj::array* list = given->if_array();
    if (!list) return fail(std::string("tools that are not a list"));
    for (const bj::value& value : *list) {
        const bj::object* tool = value.if_object();
        if (!tool) return fail(std::string("a tool that is not an object"));
        const std::string_view type = type_of(*tool);
        if (type != "function" && type != "custom") continue;
        const bj::string* name = string_member(*tool, "name");
        if (!name) return fail("a " + std::string(type) + " tool without a name");
        Tool out;
        out.type = "function";
        out.function.name = *name;
        if (type == "custom") {
            out.function.description = custom_description(*tool);
            out.function.parameters = custom_parameters();
        } else {
            if (const bj::string* description = string_member(*tool, "description"))
                out.function.description = std::string(*description);
            if (const bj::value* parameters = present_member(*tool, "parameters")) out.function.parameters = *parameters;
        }
        tools.push_back(std::move(out));
    }
    return tools;
}

Read<ToolChoice> tool_choice_of(const bj::value& value) {
    if (const bj::string* mode = value.if_string()) {
        if (*mode == "auto" || *mode == "none" || *mode == "required") return ToolChoice(std::string(*mode));
        return fail("tool_choice " + debug_quote(*mode));
    }
    const bj::object* choice = value.if_object();
    if (!choice) return fail(std::string("a tool_choice that is neither text nor an object"));
    const std::string_view type = type_of(*choice);
    if (type != "function" && type != "custom") return fail("a tool_choice of type " + debug_quote(type));
    const bj::string* name = string_member(*choice, "name");
    if (!name) return fail("a " + std::string(type) + " tool_choice without a name");
    ToolChoiceObject named;
    named.type = "function";
    named.function.name = *name;
    return ToolChoice(std::move(named));
}

Read<Unit> add_tools(const bj::object& body, ChatCompletionRequest& out) {
    auto tools = tools_of(body);
    if (!tools) return fail(std::move(tools).error());
    // Without a tool left, a choice among tools means nothing to the local model (and some refuse it).
    if (tools->empty()) return Unit{};
    if (const bj::value* choice = present_member(body, "tool_choice")) {
        auto read = tool_choice_of(*choice);
        if (!read) return fail(std::move(read).error());
        out.tool_choice = std::move(*read);
    }
    out.tools = std::move(*tools);
    if (const bj::value* parallel = present_member(body, "parallel_tool_calls")) {
        if (!parallel->is_bool()) return fail(std::string("parallel_tool_calls that is not true or false"));
        out.unknown_members += parallel->get_bool() ? R"(,"parallel_tool_calls":true)" : R"(,"parallel_tool_calls":false)";
    }
    return Unit{};
}

Read<Unit> add_sampling(const bj::object& body, ChatCompletionRequest& out) {
    for (const auto& [key, field] : {std::pair{"temperature", &ChatCompletionRequest::temperature},
                                     std::pair{"top_p", &ChatCompletionRequest::top_p}}) {
        const bj::value* value = present_member(body, key);
        if (!value) continue;
        const auto given = number(*value);
        if (!given) return fail(std::string(key) + " that is not a number");
        const double largest = std::numeric_limits<float>::max();
        out.*field = static_cast<float>(std::clamp(*given, -largest, largest));
    }
    if (const bj::value* limit = present_member(body, "max_output_tokens")) {
        const auto given = number(*limit);
        if (!given || *given < 0) return fail(std::string("max_output_tokens that is not a count"));
        out.max_tokens = static_cast<std::uint32_t>(std::min(*given, double{std::numeric_limits<std::uint32_t>::max()}));
    }
    if (const bj::value* stream = present_member(body, "stream")) {
        if (!stream->is_bool()) return fail(std::string("stream that is not true or false"));
        out.stream = stream->get_bool();
        // The stream's usage chunk is where the answer's tokens are read from.
        if (*out.stream) out.stream_options = StreamOptions{true, {}};
    }
    return Unit{};
}

}  // namespace

Result<ChatCompletionRequest, std::string> chat_request_from_responses(const boost::json::object& body) {
    ChatCompletionRequest out;
    const bj::string* model = string_member(body, "model");
    if (!model) return fail(std::string("no model"));
    out.model = *model;
    if (const bj::value* instructions = present_member(body, "instructions")) {
        const bj::string* text = instructions->if_string();
        if (!text) return fail(std::string("instructions that are not text"));
        if (!text->empty()) {
            ChatMessage system;
            system.role = MessageRole::system;
            system.content = MessageContent(std::string(*text));
            out.messages.push_back(std::move(system));
        }
    }
    auto input = add_input(body, out.messages);
    if (!input) return fail(std::move(input).error());
    if (out.messages.empty()) return fail(std::string("no input"));
    lead_with_one_system_message(out.messages);
    for (auto* step : {add_tools, add_sampling}) {
        auto done = step(body, out);
        if (!done) return fail(std::move(done).error());
    }
    return out;
}

}  // namespace vestibar
