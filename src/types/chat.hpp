// The chat-completion records as they travel on the wire, and the plain-text view of a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace vestibar {

// "developer" is what clients send reasoning models in place of "system", and is treated the same.
enum class MessageRole { system, user, assistant, tool, developer };
std::string_view to_string(MessageRole role);

// Every record below keeps the members it does not model in `unknown_members`: `,"key":value` for each,
// key and value exactly as the client wrote them (only the blanks around them dropped), in the order
// received. The writer puts them back after the modelled members, so what the protocol gains later
// reaches the upstream. Empty when read with UnknownMembers::drop, and for records built here.

struct ImageUrl {
    std::string url;
    std::optional<std::string> detail;
    std::string unknown_members;
    bool operator==(const ImageUrl&) const = default;
};

struct TextPart {
    std::string text;
    std::string unknown_members;
    bool operator==(const TextPart&) const = default;
};

struct ImagePart {
    ImageUrl image_url;
    std::string unknown_members;
    bool operator==(const ImagePart&) const = default;
};

// A part of any other type (audio, a file, a type yet to come): the whole object as the client sent it.
struct OtherPart {
    std::string type;
    std::string json;
    bool operator==(const OtherPart&) const = default;
};

using ContentPart = std::variant<TextPart, ImagePart, OtherPart>;

// Either one text (`Text`) or a list of parts (`Parts`).
struct MessageContent {
    using Parts = std::vector<ContentPart>;
    std::variant<std::string, Parts> value;

    MessageContent() = default;
    MessageContent(std::string text) : value(std::move(text)) {}
    MessageContent(const char* text) : value(std::string(text)) {}
    MessageContent(Parts parts) : value(std::move(parts)) {}

    bool is_text() const { return value.index() == 0; }
    const std::string& text() const { return std::get<0>(value); }
    const Parts& parts() const { return std::get<1>(value); }
    // Text parts joined by one line feed; other parts contribute nothing.
    std::string text_content() const;
    // Case-sensitive substring test on text_content().
    bool contains(std::string_view needle) const;
    bool operator==(const MessageContent&) const = default;
};

struct ToolCallFunction {
    std::string name;
    std::string arguments;  // JSON text, kept as the client wrote it
    std::string unknown_members;
    bool operator==(const ToolCallFunction&) const = default;
};

// A call of a tool of another type than "function" (a custom tool, a kind yet to come) is kept whole in
// `json`, as the client sent it, and written back so; its other members are then not used.
struct ToolCall {
    std::string id;
    std::string type;
    ToolCallFunction function;
    std::string unknown_members;
    std::string json;
    bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
    MessageRole role = MessageRole::user;
    // Absent only for an assistant turn that carries tool calls instead (sent as null or left out).
    std::optional<MessageContent> content;
    std::optional<std::string> name;
    std::optional<std::string> tool_call_id;
    std::optional<std::vector<ToolCall>> tool_calls;
    std::string unknown_members;

    // The content's plain text; empty when there is no content.
    std::string text_content() const { return content ? content->text_content() : std::string(); }
    bool operator==(const ChatMessage&) const = default;
};

// Clients send tools without a description or without parameters (both optional in the protocol).
struct ToolFunction {
    std::string name;
    std::optional<std::string> description;
    std::optional<boost::json::value> parameters;  // any JSON; written with keys sorted at every level
    std::string unknown_members;
    bool operator==(const ToolFunction&) const = default;
};

// Likewise a tool of another type than "function": whole in `json`.
struct Tool {
    std::string type;
    ToolFunction function;
    std::string unknown_members;
    std::string json;
    bool operator==(const Tool&) const = default;
};

struct ToolChoiceFunction {
    std::string name;
    std::string unknown_members;
    bool operator==(const ToolChoiceFunction&) const = default;
};

// Likewise a choice of another type than "function" ("allowed_tools", "custom", ...): whole in `json`.
struct ToolChoiceObject {
    std::string type;
    ToolChoiceFunction function;
    std::string unknown_members;
    std::string json;
    bool operator==(const ToolChoiceObject&) const = default;
};

using ToolChoice = std::variant<std::string, ToolChoiceObject>;

// "stop" as one string or a list; written back in the form it was read.
using StopSequences = std::variant<std::string, std::vector<std::string>>;

struct StreamOptions {
    std::optional<bool> include_usage;  // absent, or written as null: the API's default, no usage
    std::string unknown_members;
    bool operator==(const StreamOptions&) const = default;
};

struct ChatCompletionRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> max_tokens;
    std::optional<bool> stream;
    std::optional<StreamOptions> stream_options;
    std::optional<std::vector<Tool>> tools;
    std::optional<ToolChoice> tool_choice;
    std::optional<StopSequences> stop;
    std::string unknown_members;
    bool operator==(const ChatCompletionRequest&) const = default;
};

struct Usage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
};

struct ChatCompletionChoice {
    std::uint32_t index = 0;
    ChatMessage message;
    std::string finish_reason;
};

struct ChatCompletionResponse {
    std::string id;
    std::string object;
    std::uint64_t created = 0;
    std::string model;
    std::vector<ChatCompletionChoice> choices;
    Usage usage;
};

}  // namespace vestibar
