// The "/v1/chat/completions" endpoint: decode, count, log and dispatch to the pipeline path, the bypass
// pass-through or the streaming relay. Streams take the pipeline path too under routing.classify-streams.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.hpp"
#include "api/chat_trace.hpp"
#include "error/error.hpp"
#include "http/endpoint.hpp"
#include "types/chat_json.hpp"

namespace vestibar {

class ChatCompletionsEndpoint final : public Endpoint {
public:
    explicit ChatCompletionsEndpoint(std::shared_ptr<const AppState> state);

    // 415 unless the content type is JSON; judged before the body is read.
    std::optional<Reply> refuse_head(const Request& request) const override;
    bool needs_body() const override { return true; }
    // 400 or 422 for a body that is not a chat request; otherwise chat_completions_handler.
    boost::asio::awaitable<Answer> answer(Request request) const override;

private:
    std::shared_ptr<const AppState> state_;
    Metrics::EndpointRequests* refusals_;  // requests refused before they are decoded
};

// `upstream_headers`: the client's fields that go upstream with the request (upstream_headers() of
// request_rules). Every reply relayed from the upstream carries the fields Head::relayed holds.
boost::asio::awaitable<Answer> chat_completions_handler(const AppState& state, HeaderList upstream_headers,
                                                        std::optional<std::string_view> bypass_header,
                                                        ChatRequest&& request, ChatTrace& trace);

// Each path notes in `trace` where the request went and what it cost; the handler records it.
boost::asio::awaitable<Expected<Reply>> upstream_passthrough(const AppState& state, ChatRequest&& request,
                                                            HeaderList upstream_headers, ChatTrace& trace);
// Classified and routed: answered locally (the fixed reply, or the local model with the upstream behind
// it), or sent upstream with compressed messages; a stream when the client asked for one.
boost::asio::awaitable<Expected<Answer>> pipeline_chat_completions(const AppState& state,
                                                                  ChatRequest&& request, HeaderList upstream_headers,
                                                                  ChatTrace& trace);
// The route a routing.model-routes entry names.
Route routed_by_model(ModelRouteTarget target);

// The stream takes the trace along and records it when its relay ends.
boost::asio::awaitable<Expected<StreamedReply>> stream_chat_completions(const AppState& state,
                                                                       ChatRequest&& request,
                                                                       HeaderList upstream_headers, ChatTrace& trace);

}  // namespace vestibar
