// Reading the chat-completion records from JSON text and writing a request back as JSON text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// Compact JSON: members in declaration order, then each record's unknown members as they were read,
// absent optional members left out, "parameters" with keys sorted at every level, an assistant message
// without content as "content":null, a part of another type as it was read.
std::string write_chat_request(const ChatCompletionRequest& request);
// Appends to `out`.
void write_chat_request(std::string& out, const ChatCompletionRequest& request);

}  // namespace vestibar
