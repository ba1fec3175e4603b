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

// Unknown members are skipped, a repeated key is an error, and the first error ends the reading.
// An assistant message may come without content (or with null); "stop" may be one string or a list.
Result<ChatCompletionRequest, JsonReadError> read_chat_request(std::string_view json);
Result<ChatCompletionResponse, JsonReadError> read_chat_response(std::string_view json);

// Compact JSON: members in declaration order, absent optional members left out, "parameters" with
// keys sorted at every level, an assistant message without content as "content":null.
std::string write_chat_request(const ChatCompletionRequest& request);
// Appends to `out`.
void write_chat_request(std::string& out, const ChatCompletionRequest& request);

}  // namespace vestibar
