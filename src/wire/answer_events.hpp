// A chat-completion event stream of the local model turned, as it arrives, into the events of the client's
// API. Each translator (messages_answer, responses_answer) keeps the state of one stream; pure code over
// text, fed piece by piece as the bytes come (a piece may end anywhere, in a line or in a UTF-8 sequence).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vestibar {

// The tokens the local model reported in its stream (its usage chunk; zero when it sent none).
struct AnswerTokens {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
};

class AnswerEvents {
public:
    virtual ~AnswerEvents() = default;

    // Appends to `out` the events that these bytes complete. Nothing is written before the answer's first
    // content (a text delta, or a whole tool call) or its end, so that a failure before it can still send the
    // request elsewhere. Fails, with a reason for the log, when the stream is not a chat-completion stream (an
    // event that is not a chunk, an error object) or a tool call's arguments are not a JSON object; after a
    // failure, only fail() may be called.
    virtual Result<Unit, std::string> feed(std::string_view bytes, std::string& out) = 0;
    // The local stream has ended ("data: [DONE]" seen, or the body's end): the closing events. Fails like feed
    // when the stream ended before its finish reason; the closing events are then not written.
    virtual Result<Unit, std::string> finish(std::string& out) = 0;
    // The stream broke after its first event went out: the API's own end of a failed stream (an `error`
    // event, `response.failed`). `message` is what the client is told; it quotes nothing of the answer.
    virtual void fail(std::string_view message, std::string& out) = 0;

    // Whether anything has been written to `out` yet.
    virtual bool started() const = 0;
    virtual AnswerTokens tokens() const = 0;
};

}  // namespace vestibar
