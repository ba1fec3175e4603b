// A body on its way to the client, from the upstream or the local model: each piece of an event stream is
// read by the SSE tap, for the token usage it reports, and passed on unchanged in the same step (a body
// that is no event stream to count goes without a tap). When the relay ends, however it ends, the request
// is recorded with its tokens and times.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/chat_trace.hpp"
#include "http/reply.hpp"
#include "stats/sse_tap.hpp"
#include "upstream/http_client.hpp"

namespace vestibar {

class TappedStream final : public BodySource {
public:
    // `received`: bytes of the body read before the relay began, passed on first.
    TappedStream(std::unique_ptr<upstream::BodyStream> upstream, std::optional<SseTap> tap, ChatTrace trace,
                 std::string received = {})
        : upstream_(std::move(upstream)), tap_(std::move(tap)), trace_(std::move(trace)),
          received_(std::move(received)) {}
    ~TappedStream() override;

    boost::asio::awaitable<std::optional<std::string_view>> next() override;
    std::optional<std::string_view> next_ready() override;
    void cancel() override { upstream_->cancel(); }

private:
    // Records the request with the usage its events reported; once, at the stream's end or the relay's.
    void finish(Clock::time_point now);
    // Taps and times a piece that arrived at `arrived`.
    std::string_view pass_on(std::string_view piece, Clock::time_point arrived);

    std::unique_ptr<upstream::BodyStream> upstream_;
    std::optional<SseTap> tap_;
    ChatTrace trace_;
    std::string received_;
    bool first_piece_ = true;
};

}  // namespace vestibar
