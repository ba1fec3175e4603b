// An upstream event stream on its way to the client: each piece is read by the SSE tap, for the token
// usage it reports, and passed on unchanged in the same step.
#pragma once

#include <memory>

#include "http/reply.hpp"
#include "stats/sse_tap.hpp"
#include "upstream/http_client.hpp"

namespace vestibar {

class TappedStream final : public BodySource {
public:
    TappedStream(std::unique_ptr<upstream::BodyStream> upstream, SseTap tap)
        : upstream_(std::move(upstream)), tap_(std::move(tap)) {}

    boost::asio::awaitable<std::optional<std::string_view>> next() override;
    void cancel() override { upstream_->cancel(); }

private:
    std::unique_ptr<upstream::BodyStream> upstream_;
    SseTap tap_;
};

}  // namespace vestibar
