// An upstream body on its way to the client: each piece of an event stream is read by the SSE tap, for
// the token usage it reports, and passed on unchanged in the same step (a body that is no event stream
// to count goes without a tap). When the relay ends, however it ends, the request is recorded with its
// tokens and times.
#pragma once

#include <memory>
#include <optional>

#include "api/chat_trace.hpp"
#include "http/reply.hpp"
#include "stats/sse_tap.hpp"
#include "upstream/http_client.hpp"

namespace vestibar {

class TappedStream final : public BodySource {
public:
    TappedStream(std::unique_ptr<upstream::BodyStream> upstream, std::optional<SseTap> tap, ChatTrace trace)
        : upstream_(std::move(upstream)), tap_(std::move(tap)), trace_(std::move(trace)) {}
    ~TappedStream() override;

    boost::asio::awaitable<std::optional<std::string_view>> next() override;
    void cancel() override { upstream_->cancel(); }

private:
    std::unique_ptr<upstream::BodyStream> upstream_;
    std::optional<SseTap> tap_;
    ChatTrace trace_;
    bool first_piece_ = true;
};

}  // namespace vestibar
