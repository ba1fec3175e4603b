// The local model's chat-completion stream on its way to the client in the client's own API: each piece goes
// through the translator and what it completes goes on. A stream that breaks, or that the translator cannot
// read, ends the API's way (an `error` event, `response.failed`). When the relay ends, however it ends, the
// request is recorded with the tokens the local model reported.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/chat_trace.hpp"
#include "http/reply.hpp"
#include "upstream/http_client.hpp"
#include "wire/answer_events.hpp"

namespace vestibar {

class TranslatedStream final : public BodySource {
public:
    // `pending`: events translated before the relay began, passed on first; `ended`: the local stream has
    // ended already, and `pending` holds its closing events.
    TranslatedStream(std::unique_ptr<upstream::BodyStream> local, std::unique_ptr<AnswerEvents> events,
                     std::string pending, bool ended, ChatTrace trace)
        : local_(std::move(local)), events_(std::move(events)), out_(std::move(pending)), ended_(ended),
          trace_(std::move(trace)) {}
    ~TranslatedStream() override;

    boost::asio::awaitable<std::optional<std::string_view>> next() override;
    void cancel() override { local_->cancel(); }

private:
    // Records the request with the local model's tokens; once.
    void finish(Clock::time_point now);
    // What a piece of the local stream completes; the failed stream's end when it cannot be read.
    void translate(const Result<std::string_view, upstream::Failure>& piece);

    std::unique_ptr<upstream::BodyStream> local_;
    std::unique_ptr<AnswerEvents> events_;
    std::string out_;      // the events to go next
    std::string sending_;  // the events handed out last
    bool ended_;
    bool first_piece_ = true;
    bool finished_ = false;
    ChatTrace trace_;
};

}  // namespace vestibar
