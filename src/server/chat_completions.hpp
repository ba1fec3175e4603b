// The "/v1/chat/completions" handler: decode, count, log and dispatch to the pipeline path, the
// bypass pass-through or the streaming relay.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "server/app_state.hpp"
#include "server/reply.hpp"
#include "server/sse_tap.hpp"
#include "types/chat.hpp"

namespace vestibar {

// An upstream event stream to relay: its status, its body and the tap that counts its usage.
struct StreamReply {
    unsigned status = 200;
    std::unique_ptr<http::BodyStream> body;
    std::unique_ptr<SseTap> tap;
};

using ChatOutcome = std::variant<Reply, StreamReply>;

boost::asio::awaitable<ChatOutcome> chat_completions_handler(const AppState& state,
                                                             std::optional<std::string_view> authorization_header,
                                                             std::optional<std::string_view> bypass_header,
                                                             ChatCompletionRequest request);

boost::asio::awaitable<Expected<Reply>> upstream_passthrough(const AppState& state, ChatCompletionRequest request,
                                                            std::optional<std::string> authorization);
boost::asio::awaitable<Expected<Reply>> non_stream_chat_completions(const AppState& state,
                                                                   ChatCompletionRequest request,
                                                                   std::optional<std::string> authorization);
boost::asio::awaitable<Expected<StreamReply>> stream_chat_completions(const AppState& state,
                                                                     ChatCompletionRequest request,
                                                                     std::optional<std::string> authorization);

}  // namespace vestibar
