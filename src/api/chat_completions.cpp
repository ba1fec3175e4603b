#include "api/chat_completions.hpp"

#include <chrono>

#include "api/bodies.hpp"
#include "api/request_rules.hpp"
#include "api/tapped_stream.hpp"
#include "api/upstream_failure.hpp"
#include "log/logging.hpp"
#include "stats/usage.hpp"
#include "types/chat_json.hpp"

namespace vestibar {
namespace {

namespace asio = boost::asio;

std::string upstream_url(const AppState& state) { return state.config.server.upstream_url + "/chat/completions"; }

upstream::Request upstream_request(const AppState& state, const ChatCompletionRequest& body, HeaderList headers) {
    return upstream::Request{upstream_url(state), write_chat_request(body), std::move(headers)};
}

asio::awaitable<Expected<upstream::Response>> call_upstream(const AppState& state,
                                                            const ChatCompletionRequest& body, HeaderList headers,
                                                            ChatTrace& trace) {
    // Arguments of a coroutine call are named first: g++ 12 destroys prvalue arguments twice.
    auto outgoing = upstream_request(state, body, std::move(headers));
    const auto sent = Clock::now();
    auto reply = co_await state.http_client->post(std::move(outgoing));
    if (!reply) {
        trace.upstream_call(sent, std::nullopt, Clock::now(), false);
        co_return fail(upstream_error(reply.error()));
    }
    trace.upstream_call(sent, reply->head_at, Clock::now(), true);
    co_return std::move(*reply);
}

// The upstream's status and body, always as application/json, with the fields clients read from it.
Reply relayed(upstream::Response&& response, bool with_request_id) {
    Reply r = json_reply(response.head.status, std::move(response.body));
    r.headers = std::move(response.head.relayed);
    if (with_request_id && response.head.request_id)
        r.headers.emplace_back("x-vestibar-request-id", *response.head.request_id);
    return r;
}

void count_tokens(ChatTrace& trace, const ReplyUsage& usage) {
    trace.record().input_tokens = usage.prompt_tokens;
    trace.record().output_tokens = usage.completion_tokens;
}

// Upstream call of the pipeline path; counted only when the reply body is JSON.
asio::awaitable<Expected<Reply>> remote_completion(const AppState& state, const ChatCompletionRequest& body,
                                                   HeaderList headers, bool with_request_id, ChatTrace& trace) {
    const auto model = modified_model_name(body.model);
    auto response = co_await call_upstream(state, body, std::move(headers), trace);
    if (!response) co_return fail(std::move(response).error());
    const auto usage = usage_from_reply(response->body);
    if (usage.is_json) {
        state.stats->update([&](Stats& s) { s.record_remote(model, usage.prompt_tokens, usage.completion_tokens); });
        count_tokens(trace, usage);
    }
    co_return relayed(std::move(*response), with_request_id);
}

Reply local_reply(const AppState& state, const ChatCompletionRequest& request, ChatTrace& trace) {
    const auto estimate = prompt_estimate(request.messages);
    state.stats->update([&](Stats& s) { s.record_local_answer(estimate); });
    trace.record().input_tokens = estimate;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto created = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    return json_reply(200, local_reply_body(state.config.llm.model, created, estimate));
}

}  // namespace

asio::awaitable<Expected<Reply>> upstream_passthrough(const AppState& state, ChatCompletionRequest request,
                                                      HeaderList headers, ChatTrace& trace) {
    const auto model = modified_model_name(request.model);
    trace.record().route = RequestRoute::bypass;
    auto response = co_await call_upstream(state, request, std::move(headers), trace);
    if (!response) co_return fail(std::move(response).error());
    const auto usage = usage_from_reply(response->body);
    state.stats->update([&](Stats& s) {
        s.record_bypass(model);
        s.add_bypass_usage(model, usage.prompt_tokens, usage.completion_tokens);
    });
    count_tokens(trace, usage);
    co_return relayed(std::move(*response), false);
}

asio::awaitable<Expected<Reply>> non_stream_chat_completions(const AppState& state, ChatCompletionRequest request,
                                                             HeaderList headers, ChatTrace& trace) {
    ProcessRequest process_request{request.messages, {}, request.tools};
    auto result = co_await state.pipeline->process(std::move(process_request));
    if (!result) {
        logging::server().error("Pipeline error: {}", result.error().display());
        trace.record().route = RequestRoute::unrouted;
        co_return co_await remote_completion(state, request, std::move(headers), false, trace);
    }
    auto& r = *result;
    logging::server().info("Intent: {}, Route: {}, Local: {}", r.classification.intent, r.route, r.is_local);
    trace.classified(r.classification_report);
    trace.record().route = request_route(r.route);
    trace.record().intent = r.classification.intent;
    switch (r.route) {
        case Route::local_only:
            if (!r.local_commands.empty())
                logging::server().info("Pre-executing {} local commands", r.local_commands.size());
            co_return local_reply(state, request, trace);
        case Route::cached:
            co_return json_reply(200, cached_route_body());
        case Route::local_then_remote:
        case Route::remote_only:
            request.messages = std::move(r.messages);
            co_return co_await remote_completion(state, request, std::move(headers), true, trace);
    }
    co_return fail(Error::text(Error::Kind::Routing, "unknown route"));
}

asio::awaitable<Expected<StreamedReply>> stream_chat_completions(const AppState& state,
                                                                ChatCompletionRequest request, HeaderList headers,
                                                                ChatTrace& trace) {
    auto model = modified_model_name(request.model);
    state.stats->update([&](Stats& s) { s.record_stream(model); });
    trace.record().route = RequestRoute::stream;
    if (!request.stream_options) request.stream_options.emplace().include_usage = true;

    auto outgoing = upstream_request(state, request, std::move(headers));
    const auto sent = Clock::now();
    auto stream = co_await state.http_client->post_streaming(std::move(outgoing));
    const auto head_at = Clock::now();
    trace.upstream_call(sent, stream ? std::optional(head_at) : std::nullopt, head_at, false);
    if (!stream) {
        logging::server().error("Stream upstream connection failed (model={}): {}", model, stream.error().text);
        co_return fail(Error::upstream("Failed to call upstream: " + stream.error().text));
    }
    const auto& head = (*stream)->head();
    if (head.status < 200 || head.status > 299)
        logging::server().error("Stream upstream returned non-2xx: {} (model={})", head.status_text(), model);
    StreamedReply reply;
    reply.status = head.status;
    reply.content_type = "text/event-stream";
    trace.record().status = head.status;
    const auto now = Clock::now();
    reply.headers = {{"cache-control", "no-cache"}, {"x-accel-buffering", "no"}};
    for (const auto& field : head.relayed) reply.headers.push_back(field);
    reply.headers.emplace_back("server-timing", trace.server_timing(now));
    trace.head_sent(now);
    reply.body = std::make_unique<TappedStream>(std::move(*stream), SseTap(std::move(model), *state.stats),
                                                std::move(trace));
    reply.time_limit = state.http_client->settings().total_timeout;
    co_return reply;
}

asio::awaitable<Answer> chat_completions_handler(const AppState& state, HeaderList upstream_headers,
                                                 std::optional<std::string_view> bypass_header,
                                                 ChatCompletionRequest request, ChatTrace& trace) {
    trace.set_model(request.model);
    state.request_count->increment();
    const bool bypass = bypass_requested(bypass_header);
    const bool stream = request.stream.value_or(false);
    logging::server().info("Chat completion request: model={}, messages={}, stream={}, bypass={}", request.model,
                           request.messages.size(), stream, bypass);

    if (stream) {
        auto streamed =
            co_await stream_chat_completions(state, std::move(request), std::move(upstream_headers), trace);
        if (!streamed) co_return timed(trace, error_reply(streamed.error()));
        co_return std::move(*streamed);
    }
    // Kept out of a conditional expression: g++ 12 destroys a co_await result there twice.
    std::optional<Expected<Reply>> reply;
    if (bypass)
        reply.emplace(co_await upstream_passthrough(state, std::move(request), std::move(upstream_headers), trace));
    else
        reply.emplace(
            co_await non_stream_chat_completions(state, std::move(request), std::move(upstream_headers), trace));
    if (!*reply) co_return timed(trace, error_reply(reply->error()));
    co_return timed(trace, std::move(**reply));
}

ChatCompletionsEndpoint::ChatCompletionsEndpoint(std::shared_ptr<const AppState> state)
    : state_(std::move(state)), refusals_(&state_->metrics->endpoint("/v1/chat/completions")) {}

std::optional<Reply> ChatCompletionsEndpoint::refuse_head(const Request& request) const {
    auto refusal = reject_content_type(request.field("content-type"));
    if (refusal) refusals_->count(refusal->status);
    return refusal;
}

asio::awaitable<Answer> ChatCompletionsEndpoint::answer(Request request) const {
    const auto start = Clock::now();
    const bool forward = state_->config.server.forward_unknown_members;
    auto decoded = decode_chat_body(request.body, forward ? UnknownMembers::keep : UnknownMembers::drop);
    if (auto* refusal = std::get_if<Reply>(&decoded)) {
        refusals_->count(refusal->status);
        co_return std::move(*refusal);
    }
    auto headers = upstream_headers(request, forward);
    ChatTrace trace(*state_->metrics, start);
    co_return co_await chat_completions_handler(*state_, std::move(headers), request.field("x-vestibar-bypass"),
                                                std::move(std::get<ChatCompletionRequest>(decoded)), trace);
}

}  // namespace vestibar
