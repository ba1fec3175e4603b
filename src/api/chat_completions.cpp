/*
 * Handles chat completions from the request body to the reply. The endpoint decodes the body and
 * puts everything the request needs into one ChatCall; the handler then chooses between the
 * pipeline, a plain stream and the bypass. The pipeline answers locally or sends the request
 * upstream, and a local model that fails leads to the upstream too. The paths share one ChatTrace,
 * and those that go upstream rewrite the request body just before the call. Because that step
 * consumes the request, whatever is needed from it, such as the model name, must be read earlier.
 */
#include "api/chat_completions.hpp"

#include <chrono>

#include "api/bodies.hpp"
#include "api/local_answer.hpp"
#include "api/relay.hpp"
#include "api/request_rules.hpp"
#include "api/upstream_failure.hpp"
#include "log/logging.hpp"
#include "pipeline/context_compressor.hpp"
#include "stats/usage.hpp"
#include "types/chat_json.hpp"

namespace vestibar {
namespace {

namespace asio = boost::asio;

// Plain concatenation: a base URL that ends in a slash would give a double slash.
std::string upstream_url(const AppState& state) { return state.config.server.upstream_url + "/chat/completions"; }

// Posts the body and waits for the complete reply. Only a failed call becomes an error; a reply
// with an error status is returned like any other, so callers relay it to the client.
asio::awaitable<Expected<upstream::Response>> call_upstream(const AppState& state, std::string body,
                                                            HeaderList headers, ChatTrace& trace) {
    // Arguments of a coroutine call are named first: g++ 12 destroys prvalue arguments twice.
    upstream::Request outgoing{upstream_url(state), std::move(body), std::move(headers)};
    const auto sent = Clock::now();
    auto reply = co_await state.http_client->post(std::move(outgoing));
    if (!reply) {
        // The failed call is timed too, without a time for the head.
        trace.upstream_call(sent, std::nullopt, Clock::now(), false);
        co_return fail(upstream_error(reply.error()));
    }
    trace.upstream_call(sent, reply->head_at, Clock::now(), true);
    co_return std::move(*reply);
}

// The reply's usage, counted in /stats with the remote route's when the request ends.
void count_tokens(const AppState& state, ChatTrace& trace, const ReplyUsage& usage) {
    trace.set_usage(usage.tokens);
    trace.count_tokens_in(*state.stats, TokenTotals::remote);
}

// Upstream call of the pipeline path; counted only when the reply body is JSON.
asio::awaitable<Expected<Reply>> remote_completion(const AppState& state, std::string model, std::string body,
                                                   HeaderList headers, bool with_request_id, ChatTrace& trace) {
    // The arguments are moved into the call, so only `model`, kept for the counter, can still be
    // used afterwards.
    auto response = co_await call_upstream(state, std::move(body), std::move(headers), trace);
    if (!response) co_return fail(std::move(response).error());
    const auto usage = usage_from_reply(response->body);
    if (usage.is_json) {
        state.stats->update([&](Stats& s) { s.record_remote(model); });
        count_tokens(state, trace, usage);
    }
    // The reply is relayed whether or not it was JSON; that test decides only about the counting.
    co_return relayed(std::move(*response), with_request_id);
}

// An upstream stream relayed through the tap, counted as a stream before the upstream is contacted.
asio::awaitable<Expected<StreamedReply>> relay_stream(const AppState& state, std::string model, std::string body,
                                                     HeaderList headers, bool with_request_id, ChatTrace& trace) {
    state.stats->update([&](Stats& s) { s.record_stream(model); });
    upstream::Request outgoing{upstream_url(state), std::move(body), std::move(headers)};
    const auto sent = Clock::now();
    auto stream = co_await state.http_client->post_streaming(std::move(outgoing));
    // One reading serves as head time and end time, because at this point only the head has
    // arrived and the body is yet to be relayed.
    const auto head_at = Clock::now();
    trace.upstream_call(sent, stream ? std::optional(head_at) : std::nullopt, head_at, false);
    if (!stream) {
        logging::server().error("Stream upstream connection failed (model={}): {}", model, stream.error().text);
        // No head has gone to the client yet, so a failed connection can still be reported as an
        // ordinary error reply.
        co_return fail(Error::upstream("Failed to call upstream: " + stream.error().text));
    }
    const auto& head = (*stream)->head();
    // Only logged: a non-2xx reply is relayed like a good one, so the client sees the upstream's
    // own status and body.
    if (head.status < 200 || head.status > 299)
        logging::server().error("Stream upstream returned non-2xx: {} (model={})", head.status_text(), model);
    trace.count_tokens_in(*state.stats, TokenTotals::stream);
    co_return relayed_stream(std::move(*stream), SseTap(), trace, state.http_client->settings().total_timeout,
                             with_request_id);
}

// Lifts a complete or a streamed reply into the common Answer and passes an error through
// unchanged, so both kinds leave through one return type.
template <typename T>
Expected<Answer> as_answer(Expected<T>&& reply) {
    if (!reply) return fail(std::move(reply).error());
    return Answer(std::move(*reply));
}

// The request upstream on a remote route with `changes`, streamed when the client asked for a stream (and
// then asking for usage at its end).
asio::awaitable<Expected<Answer>> remote_answer(const AppState& state, ChatRequest&& request, RequestChanges changes,
                                                HeaderList headers, bool with_request_id, ChatTrace& trace) {
    // Name and stream flag are read first, because write_chat_request below takes the request
    // over.
    auto model = modified_model_name(request.record.model);
    const bool stream = request.record.stream.value_or(false);
    // `changes` is a copy, so this does not touch the caller's. A request without a stream member
    // counts as not streamed.
    changes.ask_for_usage = stream;
    auto body = write_chat_request(std::move(request), changes);
    if (stream) {
        auto streamed = co_await relay_stream(state, std::move(model), std::move(body), std::move(headers),
                                              with_request_id, trace);
        co_return as_answer(std::move(streamed));
    }
    auto reply = co_await remote_completion(state, std::move(model), std::move(body), std::move(headers),
                                            with_request_id, trace);
    co_return as_answer(std::move(reply));
}

// The local model could not answer a local_only request: it goes upstream as a remote_only one would.
asio::awaitable<Expected<Answer>> local_fallback(const AppState& state, ChatRequest&& request, HeaderList headers,
                                                 PipelineResult&& result, const AnswerFailure& failure,
                                                 ChatTrace& trace) {
    note_local_fallback(state, trace, failure.reason);
    auto rerouted = state.pipeline->reroute(std::move(result), Route::remote_only);
    RequestChanges changes;
    if (rerouted) {
        // The original messages are compared here, before the request is moved into remote_answer.
        trace.record().compressed_bytes = removed_bytes(request.record.messages, rerouted->messages);
        // A pointer, not a copy: `rerouted` has to stay alive until the body is written. It does,
        // as a local of this coroutine, which awaits remote_answer before it ends.
        changes.messages = &rerouted->messages;
    } else {
        // A failed reroute does not fail the request: `changes` keeps its defaults and the
        // client's own messages go upstream.
        logging::server().error("Pipeline error: {}", rerouted.error().display());
    }
    co_return co_await remote_answer(state, std::move(request), changes, std::move(headers), true, trace);
}

// The pipeline's run: routed by the request's model when routing.model-routes names it (the classifier is
// not asked), else classified.
asio::awaitable<Expected<PipelineResult>> classified_run(const AppState& state, const ChatRequest& request,
                                                         ChatTrace& trace) {
    ProcessRequest process_request{request.record.messages, {}, request.record.tools};
    // This branch returns before the trace is given a classification or an intent, as there is
    // none.
    if (const auto target = route_for_model(state.config.routing.model_routes, request.record.model)) {
        const Route route = routed_by_model(*target);
        logging::server().info("Route by model: {} -> {}", modified_model_name(request.record.model), route);
        co_return state.pipeline->process_for_route(std::move(process_request), route);
    }
    auto result = co_await state.pipeline->process(std::move(process_request));
    // The error is passed on as it is; the caller logs it and sends the request upstream.
    if (!result) co_return result;
    logging::server().info("Intent: {}, Route: {}, Local: {}", result->classification.intent, result->route,
                           result->is_local);
    trace.classified(result->classification_report);
    trace.record().intent = result->classification.intent;
    co_return result;
}

}  // namespace

Route routed_by_model(ModelRouteTarget target) {
    return target == ModelRouteTarget::local_only ? Route::local_only : Route::remote_only;
}

// Sends the request upstream with no changes asked for and without running the pipeline. Unlike
// the pipeline's remote path, it counts the request whether or not the reply is JSON; a failed
// call is not counted.
asio::awaitable<Expected<Reply>> upstream_passthrough(const AppState& state, ChatRequest&& request,
                                                      HeaderList headers, ChatTrace& trace) {
    const auto model = modified_model_name(request.record.model);
    trace.record().route = RequestRoute::bypass;
    auto body = write_chat_request(std::move(request), RequestChanges{});
    auto response = co_await call_upstream(state, std::move(body), std::move(headers), trace);
    if (!response) co_return fail(std::move(response).error());
    const auto usage = usage_from_reply(response->body);
    state.stats->update([&](Stats& s) { s.record_bypass(model); });
    count_tokens(state, trace, usage);
    co_return relayed(std::move(*response), false);
}

// Runs the pipeline and acts on its route. Local failures and pipeline failures both end in an
// upstream call, so the client gets an error from here only if that call fails or the route has no
// case below.
asio::awaitable<Expected<Answer>> pipeline_chat_completions(const AppState& state, ChatRequest&& request,
                                                            HeaderList headers, ChatTrace& trace) {
    auto result = co_await classified_run(state, request, trace);
    if (!result) {
        logging::server().error("Pipeline error: {}", result.error().display());
        // The pipeline failed before giving a route. The request still goes upstream with its
        // messages untouched, and the trace marks it as unrouted.
        trace.record().route = RequestRoute::unrouted;
        RequestChanges unchanged;
        co_return co_await remote_answer(state, std::move(request), unchanged, std::move(headers), false, trace);
    }
    auto& r = *result;
    trace.record().route = request_route(r.route);
    switch (r.route) {
        case Route::local_only: {
            if (!r.local_commands.empty())
                logging::server().info("Pre-executing {} local commands", r.local_commands.size());
            // Comes before the check of the classifier: the fixed answer needs no model and is
            // given even if the classification went unanswered.
            if (state.config.routing.local_answer == LocalAnswer::fixed)
                co_return fixed_local_answer(state, request.record, trace);
            // If the classifier did not answer, the local model is not tried at all; the request
            // goes straight to the fallback with that reason.
            if (auto unanswered = classification_unanswered(r.classification_report))
                co_return co_await local_fallback(state, std::move(request), std::move(headers), std::move(r),
                                                  *unanswered, trace);
            // The request stays whole for the upstream, should the local model fail.
            auto answered = co_await local_model_answer(state, request, trace);
            // On failure the error is kept as the reason for the fallback. Request, headers and
            // pipeline result have not been moved yet at this point, which the call below relies
            // on.
            if (answered) co_return std::move(*answered);
            co_return co_await local_fallback(state, std::move(request), std::move(headers), std::move(r),
                                              answered.error(), trace);
        }
        case Route::cached:
            co_return Answer(json_reply(200, cached_route_body()));
        // Handled exactly like remote_only: the messages the pipeline prepared go upstream.
        case Route::local_then_remote:
        case Route::remote_only: {
            trace.record().compressed_bytes = removed_bytes(request.record.messages, r.messages);
            RequestChanges compressed;
            // Points into `result`, which lives in this coroutine until remote_answer has
            // finished.
            compressed.messages = &r.messages;
            co_return co_await remote_answer(state, std::move(request), compressed, std::move(headers), true, trace);
        }
    }
    // Reached only if the route holds a value with no case above.
    co_return fail(Error::text(Error::Kind::Routing, "unknown route"));
}

// The path for streams that skip the pipeline, either by the bypass or because streams are not
// classified. The messages stay as they are; the one change asked for is the usage at the end,
// from which the tokens can be counted.
asio::awaitable<Expected<StreamedReply>> stream_chat_completions(const AppState& state, ChatRequest&& request,
                                                                HeaderList headers, ChatTrace& trace) {
    trace.record().route = RequestRoute::stream;
    auto model = modified_model_name(request.record.model);
    RequestChanges usage;
    usage.ask_for_usage = true;
    auto body = write_chat_request(std::move(request), usage);
    co_return co_await relay_stream(state, std::move(model), std::move(body), std::move(headers), false, trace);
}

asio::awaitable<Answer> chat_completions_handler(const AppState& state, HeaderList upstream_headers,
                                                 std::optional<std::string_view> bypass_header, ChatRequest&& request,
                                                 ChatTrace& trace) {
    auto model = modified_model_name(request.record.model);
    // Counted before the path is chosen, so bypassed, streamed and failed requests are included.
    // Those refused while decoding do not get this far.
    state.request_count->increment();
    const bool bypass = bypass_requested(bypass_header);
    const bool stream = request.record.stream.value_or(false);
    logging::server().info("Chat completion request: model={}, messages={}, stream={}, bypass={}", model,
                           request.message_count, stream, bypass);
    trace.set_model(std::move(model));

    // Kept out of conditional expressions: g++ 12 destroys a co_await result there twice.
    std::optional<Expected<Answer>> answer;
    // The bypass always wins. A stream reaches the pipeline only when classify_streams is on;
    // otherwise it is relayed directly. What remains for the last branch is a bypassed request
    // that is not a stream.
    if (!bypass && (!stream || state.config.routing.classify_streams)) {
        answer.emplace(
            co_await pipeline_chat_completions(state, std::move(request), std::move(upstream_headers), trace));
    } else if (stream) {
        auto streamed = co_await stream_chat_completions(state, std::move(request), std::move(upstream_headers), trace);
        answer.emplace(as_answer(std::move(streamed)));
    } else {
        auto reply = co_await upstream_passthrough(state, std::move(request), std::move(upstream_headers), trace);
        answer.emplace(as_answer(std::move(reply)));
    }
    // Errors become replies here, so they are timed and recorded like complete answers and the
    // caller always gets an Answer.
    if (!*answer) co_return timed(trace, error_reply(answer->error()));
    // A stream has taken the trace along; a complete reply is timed and recorded as it leaves.
    if (auto* reply = std::get_if<Reply>(&**answer)) co_return timed(trace, std::move(*reply));
    co_return std::move(**answer);
}

// The refusal counter is looked up once and kept as a pointer. It belongs to the metrics in
// `state_`, which this endpoint keeps alive by sharing ownership.
ChatCompletionsEndpoint::ChatCompletionsEndpoint(std::shared_ptr<const AppState> state)
    : state_(std::move(state)), refusals_(&state_->metrics->endpoint("/v1/chat/completions")) {}

// Judges the request by its content type alone, before the body is decoded. An empty result lets
// it go on; a refusal is counted by its status.
std::optional<Reply> ChatCompletionsEndpoint::refuse_head(const Request& request) const {
    auto refusal = reject_content_type(request.field("content-type"));
    if (refusal) refusals_->count(refusal->status);
    return refusal;
}

namespace {

// What a request keeps for its life past decoding, in one allocation: coroutine frames holding the
// decoded request and the trace by value outgrew the frames each loop recycles, so every request
// allocated its frames anew (and each such frame pushed a recycled one out).
struct ChatCall {
    ChatTrace trace;
    ChatRequest request;
    HeaderList headers;
    std::optional<std::string_view> bypass_header;  // points into the connection's head, which outlives it
};

// Owns the call for as long as the answer is being made. The handler receives the trace by
// reference, so the ChatCall must outlive it, and it does because this coroutine awaits the
// handler before it ends.
asio::awaitable<Answer> answer_call(const AppState& state, std::unique_ptr<ChatCall> call) {
    co_return co_await chat_completions_handler(state, std::move(call->headers), call->bypass_header,
                                                std::move(call->request), call->trace);
}

// Wraps a finished refusal as an awaitable, so that answer() can return the same type on both
// paths without being a coroutine.
asio::awaitable<Answer> refused(Reply refusal) { co_return refusal; }

}  // namespace

// Not a coroutine itself: what the answer needs moves into its ChatCall, and the request is let go here.
asio::awaitable<Answer> ChatCompletionsEndpoint::answer(Request request) const {
    // Taken before decoding, so that the trace's start covers the time spent on the body.
    const auto start = Clock::now();
    // The bypass sends the body as it came: it is checked, and read for the model and the stream alone.
    const bool forward = state_->config.server.forward_unknown_members;
    const auto bypass_header = request.field("x-vestibar-bypass");
    // How much of the client's body is kept: nothing when unknown members are not forwarded, the
    // body as it came for a bypass, and a form that can be changed otherwise. The setting is
    // tested first, so with it off the bypass header makes no difference here.
    const auto keep = !forward                          ? ClientBody::none
                      : bypass_requested(bypass_header) ? ClientBody::unchanged
                                                        : ClientBody::changeable;
    // Only the body is moved out. The other parts of the request are still read below for the
    // trace and the upstream headers.
    auto decoded = decode_chat_body(std::move(request.body), keep);
    if (auto* refusal = std::get_if<Reply>(&decoded)) {
        // Refusals found while decoding go into the same counter as those from refuse_head.
        refusals_->count(refusal->status);
        return refused(std::move(*refusal));
    }
    // Trace and headers are built from `request` while it still exists, because it is gone once
    // this function returns. The braces also fix the order: the members are initialised from left
    // to right.
    auto call = std::unique_ptr<ChatCall>(new ChatCall{ChatTrace(*state_, start, request, "/v1/chat/completions"),
                                                       std::move(std::get<ChatRequest>(decoded)),
                                                       upstream_headers(request, forward), bypass_header});
    return answer_call(*state_, std::move(call));
}

}  // namespace vestibar
