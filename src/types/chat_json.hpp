// Reading the chat-completion records from JSON text and writing a request back as JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "types/chat.hpp"

namespace vestibar {

// Why a JSON text could not be read as a record: malformed JSON (`syntax`), or well-formed JSON of
// the wrong shape.
struct JsonReadError {
    bool syntax = false;
    std::string path;     // where it went wrong, "messages[0].role"; empty at the top level
    std::string message;  // "missing field `model`", "expected value", ...
    std::size_t line = 0;    // 1-based; 0 when no position is known
    std::size_t column = 0;  // column of the byte that was read last, 0 right after a line feed

    // "messages[0].role: unknown variant `admin`, expected one of ... at line 1 column 42"
    std::string display() const;
};

// Whether a request's members that the records do not model are kept (to be written on) or dropped.
enum class UnknownMembers : bool { drop, keep };

// A repeated modelled key is an error, and the first error ends the reading. Unknown members are kept
// or dropped as asked; they may repeat. A content part of a type other than "text" and "image_url" is
// kept whole. An assistant message may come without content (or with null); "stop" may be one string
// or a list.
Result<ChatCompletionRequest, JsonReadError> read_chat_request(std::string_view json,
                                                               UnknownMembers unknown = UnknownMembers::keep);
// The local model's reply; its unknown members are dropped.
Result<ChatCompletionResponse, JsonReadError> read_chat_response(std::string_view json);

// Where a request's members stand in the body it was read from: byte offsets of values, `end` one past.
struct RequestLayout {
    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;
        bool operator==(const Span&) const = default;
    };
    Span model;
    Span messages;
    std::vector<Span> each_message;
    std::optional<Span> stream_options;  // when the client wrote the member, null included
    std::optional<Span> include_usage;   // stream_options' member, when the client wrote it, null included
    std::size_t after_members = 0;       // just after the last member's value: where a member is added
};

// A request as the client sent it: the record read from it and, when its members are passed on as written,
// the body's bytes and their layout, so that what goes on is the client's own bytes but for what Vestibar
// changes. Without a body, what goes on is written from the record alone.
struct ChatRequest {
    ChatCompletionRequest record;
    std::string body;
    RequestLayout layout;
    std::size_t message_count = 0;  // the messages read_client_request met, also when the record holds none

    bool has_body() const { return !body.empty(); }
};

// What a request keeps of the client's body beside its record: nothing (the record alone is written on, its
// unknown members dropped); the body to go on unchanged but for the request for usage of a stream (the bypass);
// or the body with its whole layout and the record's unknown members, to take any change.
// A body to go on unchanged is checked by the same rules as the others, but its record holds only what the
// bypass reads: the model, "stream" and "stream_options" (without unknown members). Nothing else is built.
enum class ClientBody : std::uint8_t { none, unchanged, changeable };

Result<ChatRequest, JsonReadError> read_client_request(std::string body, ClientBody keep);

// What Vestibar changes in a request on its way; nothing by default.
struct RequestChanges {
    const std::string* model = nullptr;                  // the model asked for instead
    const std::vector<ChatMessage>* messages = nullptr;  // the messages instead; those equal to the client's
                                                         // at the same place keep the client's bytes
    // "include_usage":true in "stream_options" unless the client chose (true or false): added to the client's
    // options, which keep their other members, or as the member, when the client sent none (or null).
    bool ask_for_usage = false;
};

// The request as it goes on: the client's bytes with only the changed values written anew (added stream
// options spliced in before the closing brace, an added "include_usage" first among the client's options),
// or, without a body, the record with the changes written as below. The rvalue form hands the body over
// when nothing changes.
std::string write_chat_request(const ChatRequest& request, const RequestChanges& changes);
std::string write_chat_request(ChatRequest&& request, const RequestChanges& changes);

// Compact JSON: members in declaration order, then each record's unknown members as they were read,
// absent optional members left out, "parameters" with keys sorted at every level, an assistant message
// without content as "content":null, a part, tool, tool call or tool choice of another type as it was read.
std::string write_chat_request(const ChatCompletionRequest& request);
// Appends to `out`.
void write_chat_request(std::string& out, const ChatCompletionRequest& request);

}  // namespace vestibar
