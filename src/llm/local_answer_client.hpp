// The local model answering a client's request itself, for the local route: a second use of the endpoint
// the classifier asks. The request goes as the client wrote it, every member kept but `model`, which
// names the local model, and without any of the client's headers; the reply comes back whole or as an
// event stream, to be relayed as an upstream reply is. Every failure is a value with its reason; nothing
// is logged here (the caller logs one line and sends the request upstream instead).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "types/chat_json.hpp"
#include "upstream/http_client.hpp"

namespace vestibar {

// Why the local model did not answer, in a few words for the log; never its reply, which may quote the
// conversation.
struct AnswerFailure {
    std::string reason;
};

// A streamed answer whose head and first event have come and are those of a chat-completion stream.
struct AnswerStream {
    std::unique_ptr<upstream::BodyStream> body;
    std::string received;  // the bytes read so far, the first event among them, to go out before the rest
};

class LocalAnswerClient {
public:
    static Expected<LocalAnswerClient> create(LlmConfig config);

    // A 2xx chat completion within `timeout-secs`, or why not.
    boost::asio::awaitable<Result<upstream::Response, AnswerFailure>> answer(const ChatRequest& request) const;
    // The request as a stream: a 2xx event stream whose first event, a chat-completion chunk, comes within
    // `timeout-secs`. From then on the body may take until `stream_limit` (or `timeout-secs`, if longer)
    // after the request was sent.
    boost::asio::awaitable<Result<AnswerStream, AnswerFailure>> answer_streaming(
        const ChatRequest& request, std::chrono::milliseconds stream_limit) const;

    const LlmConfig& config() const { return config_; }

private:
    LocalAnswerClient(LlmConfig config, std::shared_ptr<upstream::Client> client)
        : config_(std::move(config)), client_(std::move(client)) {}

    // The client's request naming the local model, asking for usage at a stream's end.
    upstream::Request outgoing(const ChatRequest& request) const;
    AnswerFailure failure(const upstream::Failure& failure) const;

    LlmConfig config_;
    std::shared_ptr<upstream::Client> client_;
};

// The HTTP client of the local model's endpoint: every call bound by `timeout-secs` in total.
Expected<std::shared_ptr<upstream::Client>> local_model_http_client(const LlmConfig& config);

// Where the first event of a stream stands after the bytes received so far: not complete yet, a
// chat-completion chunk (a "data:" line whose payload is a JSON object with a "choices" array), or
// anything else ("[DONE]" first, an error object, text that is not JSON).
enum class FirstEvent { incomplete, chat_chunk, other };
FirstEvent first_event(std::string_view received);

}  // namespace vestibar
