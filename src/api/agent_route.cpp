/*
 * Decides whether a POST to one of the agent APIs takes the local route and, if so, produces the
 * answer in the API the client spoke. The request is read, given a route by its tool results, its
 * model or the classifier, and for the local route turned into a chat request; the fixed text or
 * the local model's reply is then translated back. An empty optional from a stage hands the
 * request to the relay, so a stage may give up only while nothing has gone to the client. The
 * ChatTrace collects route, timings and tokens, and moves into the reply when it is streamed.
 */
#include "api/agent_route.hpp"

#include <chrono>
#include <random>

#include "api/bodies.hpp"
#include "api/chat_completions.hpp"
#include "api/local_answer.hpp"
#include "api/relay.hpp"
#include "api/translated_stream.hpp"
#include "log/logging.hpp"
#include "stats/usage.hpp"
#include "wire/agent_request.hpp"
#include "wire/messages_answer.hpp"
#include "wire/messages_request.hpp"
#include "wire/responses_answer.hpp"
#include "wire/responses_request.hpp"

namespace vestibar {
namespace {

namespace asio = boost::asio;

// A local stream that has not given its first content within this many bytes goes upstream instead.
constexpr std::size_t kFirstContentLimit = 256 * 1024;

std::string_view api_name(AgentApi api) { return api == AgentApi::messages ? "Messages" : "Responses"; }

AnswerIds fresh_ids() {
    std::random_device device;
    // Each draw joins two 32-bit values. The first is widened before the shift, because shifting a
    // 32-bit value by 32 bits is undefined.
    const auto draw = [&] { return (std::uint64_t{device()} << 32) | device(); };
    const auto high = draw();
    // The low bit is forced on, so the second number is odd and can never be zero.
    return AnswerIds(high, draw() | 1);
}

std::uint64_t now_seconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The cast truncates: 1.9 seconds after the epoch gives 1.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

Result<ChatCompletionRequest, std::string> as_chat_request(const AgentRequest& request) {
    return request.api == AgentApi::messages ? chat_request_from_messages(request.body)
                                             : chat_request_from_responses(request.body);
}

Result<std::string, std::string> whole_answer(const AgentRequest& request, std::string_view reply,
                                              std::string_view model, AnswerIds& ids) {
    return request.api == AgentApi::messages ? messages_message(reply, request.body, model, ids)
                                             : responses_response(reply, request.body, model, ids);
}

// Makes the stateful translator for one streamed answer. Chat-completion stream bytes go in
// through feed(), the client's events are appended to the output, started() tells whether content
// has come out, and finish() closes the answer. Use one per answer and feed it in order.
std::unique_ptr<AnswerEvents> answer_events(const AgentRequest& request, std::string model, AnswerIds ids) {
    return request.api == AgentApi::messages ? messages_events(request.body, std::move(model), ids)
                                             : responses_events(request.body, std::move(model), ids);
}

// The local route could not answer before anything went to the client: the relay sends the request upstream.
std::optional<Answer> fall_back(const AppState& state, ChatTrace& trace, std::string_view reason) {
    note_local_fallback(state, trace, reason);
    return std::nullopt;
}

// Called once the answer has been translated, or for a stream once its first content has, so that
// a request that falls back is not counted as answered locally.
void count_local_answer(const AppState& state, std::uint64_t estimate) {
    state.stats->update([&](Stats& s) { s.record_local_answer(estimate); });
}

// routing.local-answer: fixed — the fixed reply in the client's API.
std::optional<Answer> fixed_answer(const AppState& state, const AgentRequest& request,
                                   const ChatCompletionRequest& chat, ChatTrace& trace) {
    const auto estimate = prompt_estimate(chat.messages);
    const auto& model = state.config.llm.model;
    auto ids = fresh_ids();
    std::string body;
    if (request.stream) {
        auto events = answer_events(request, model, ids);
        // The fixed text takes the path of a model's stream: a complete chat-completion event
        // stream goes in and the client's events come out. The final `true` adds the usage event,
        // so the translator is given the token counts too.
        auto fed = events->feed(local_reply_events(model, now_seconds(), estimate, true), body);
        if (fed) fed = events->finish(body);
        // A failed feed skips finish(). The partly filled body is dropped here, which is harmless
        // to the client because the whole stream is built in memory before the reply is made.
        if (!fed) return fall_back(state, trace, fed.error());
        count_local_answer(state, estimate);
        trace.record().input_tokens = estimate;
        return Answer(timed(trace, event_stream_reply(std::move(body))));
    }
    auto whole = whole_answer(request, local_reply_body(model, now_seconds(), estimate), model, ids);
    if (!whole) return fall_back(state, trace, whole.error());
    count_local_answer(state, estimate);
    trace.record().input_tokens = estimate;
    return Answer(timed(trace, json_reply(200, std::move(*whole))));
}

asio::awaitable<std::optional<Answer>> model_whole_answer(const AppState& state, const AgentRequest& request,
                                                          const ChatRequest& chat, ChatTrace& trace) {
    const auto estimate = prompt_estimate(chat.record.messages);
    const auto sent = Clock::now();
    auto reply = co_await state.local_model->answer(chat);
    // Recorded before the reply is checked, so that a failed call to the local model shows up in
    // the timings as well.
    trace.local_model_call(sent, Clock::now());
    if (!reply) co_return fall_back(state, trace, reply.error().reason);
    auto ids = fresh_ids();
    auto whole = whole_answer(request, reply->body, state.config.llm.model, ids);
    // The model did answer, but its reply could not be put into the client's API. Nothing has been
    // sent, so this case can still go upstream, and it leaves before the counters below.
    if (!whole) co_return fall_back(state, trace, "its answer cannot be given to the client: " + whole.error());
    count_local_answer(state, estimate);
    trace.answered_locally_by(state.config.llm.model);
    // Token counts are read from the model's own reply, not from the translated body.
    trace.set_usage(usage_from_reply(reply->body).tokens);
    trace.count_tokens_in(*state.stats, TokenTotals::local_model);
    co_return Answer(timed(trace, json_reply(200, std::move(*whole))));
}

// Reads the local stream until its first content is translated (or it ended), so that a failure before then
// still goes upstream.
asio::awaitable<Result<bool, std::string>> first_content(AnswerStream& stream, AnswerEvents& events,
                                                         std::string& out) {
    // Bytes that had already arrived when the stream was handed over come first, and they count
    // towards the limit. If they hold content already, the loop is not entered.
    auto fed = events.feed(stream.received, out);
    std::size_t read = stream.received.size();
    while (fed && !events.started()) {
        auto piece = co_await stream.body->next();
        if (!piece) co_return fail(std::string("its reply broke off"));
        // An empty piece marks the end of the stream. finish() then closes the answer even if no
        // content came, and `true` tells the caller that there is nothing more to read.
        if (piece->empty()) {
            fed = events.finish(out);
            if (!fed) break;
            co_return true;
        }
        read += piece->size();
        // Checked before the piece is fed. With 200 KiB read and no content, a piece of 60 KiB
        // makes 260 KiB and fails even if it holds the first content; a total of exactly 256 KiB
        // still passes.
        if (read > kFirstContentLimit) co_return fail(std::string("its stream gave no content in its first 256 KiB"));
        fed = events.feed(*piece, out);
    }
    if (!fed) co_return fail(std::move(fed).error());
    co_return false;
}

asio::awaitable<std::optional<Answer>> model_streamed_answer(const AppState& state, const AgentRequest& request,
                                                             const ChatRequest& chat, ChatTrace& trace) {
    const auto estimate = prompt_estimate(chat.record.messages);
    // The upstream client's total timeout also bounds the local stream: it is given to the local
    // model's client here and set on the reply below.
    const auto time_limit = state.http_client->settings().total_timeout;
    const auto sent = Clock::now();
    auto stream = co_await state.local_model->answer_streaming(chat, time_limit);
    if (!stream) {
        trace.local_model_call(sent, Clock::now());
        co_return fall_back(state, trace, stream.error().reason);
    }
    auto events = answer_events(request, state.config.llm.model, fresh_ids());
    std::string out;
    auto ended = co_await first_content(*stream, *events, out);
    // Recorded on success and on failure alike. For a stream this spans the time to its first
    // content or its failure, not the time of the whole answer.
    trace.local_model_call(sent, Clock::now());
    if (!ended) {
        // The local stream may still be running. It is stopped before the same request goes
        // upstream, so that the model does not go on with an answer nobody reads.
        stream->body->cancel();
        co_return fall_back(state, trace, ended.error());
    }
    // From here on the function no longer falls back: the answer counts as local and its head is
    // prepared.
    count_local_answer(state, estimate);
    trace.answered_locally_by(state.config.llm.model);
    trace.count_tokens_in(*state.stats, TokenTotals::local_model);
    trace.record().status = 200;
    StreamedReply reply;
    reply.content_type = "text/event-stream";
    reply.headers = event_stream_headers();
    const auto now = Clock::now();
    // The timing header has to be written while the trace is still here, since the trace is moved
    // into the stream below.
    reply.headers.emplace_back("server-timing", trace.server_timing(now));
    trace.head_sent(now);
    // `out` holds the events translated while waiting for the first content. They move along with
    // the stream, or the client would miss the start of its answer. `*ended` says whether the
    // source is already used up. `trace` must not be used after this.
    reply.body = std::make_unique<TranslatedStream>(std::move(stream->body), std::move(events), std::move(out),
                                                    *ended, std::move(trace));
    reply.time_limit = time_limit;
    co_return Answer(std::move(reply));
}

// Picks the kind of local answer. The conversion to a chat request comes first because every kind
// needs it, if only for the prompt estimate, so a request that cannot be converted goes upstream
// even when the fixed reply is configured.
asio::awaitable<std::optional<Answer>> local_answer(const AppState& state, const AgentRequest& request,
                                                    std::optional<std::string> unanswered, ChatTrace& trace) {
    auto chat = as_chat_request(request);
    if (!chat) co_return fall_back(state, trace, "its request cannot be put to it: " + chat.error());
    // Tested before `unanswered`: the fixed reply needs no model, so it is given even when the
    // classifier did not answer.
    if (state.config.routing.local_answer == LocalAnswer::fixed) co_return fixed_answer(state, request, *chat, trace);
    if (unanswered) co_return fall_back(state, trace, *unanswered);
    ChatRequest local{std::move(*chat), {}, {}};
    if (!request.stream) co_return co_await model_whole_answer(state, request, local, trace);
    co_return co_await model_streamed_answer(state, request, local, trace);
}

// The turn to classify, as the classifier reads a chat request's last user message.
std::vector<ChatMessage> turn_messages(const AgentRequest& request) {
    ChatMessage turn;
    turn.role = MessageRole::user;
    turn.content = MessageContent(request.turn_text);
    return {std::move(turn)};
}

}  // namespace

std::optional<AgentApi> routed_agent_api(const AppState& state, std::string_view method, std::string_view path) {
    // The method is compared exactly, so "post" does not match. With the setting off, no request
    // is taken from the relay.
    if (!state.config.routing.classify_relayed || method != "POST") return std::nullopt;
    for (const auto api : {AgentApi::messages, AgentApi::responses})
        if (path == answered_path(api)) return api;
    return std::nullopt;
}

asio::awaitable<std::optional<Answer>> answer_agent_request(const AppState& state, AgentApi api,
                                                            std::string_view body, ChatTrace& trace) {
    auto request = read_agent_request(api, body);
    if (!request) co_return std::nullopt;
    // Such a request leaves before a route is recorded and before the classifier is asked.
    if (!request->upstream_only.empty()) {
        logging::server().info("{} request goes upstream as sent: {}", api_name(api), request->upstream_only);
        co_return std::nullopt;
    }
    Route route = Route::remote_only;
    std::optional<std::string> unanswered;
    if (request->tool_results != TurnToolResults::none) {
        // A tool loop stays where it started.
        const bool local = request->tool_results == TurnToolResults::local_calls;
        route = local ? Route::local_only : Route::remote_only;
        logging::server().info("Tool results for calls of the {} model: Route: {}", local ? "local" : "upstream",
                               route);
    } else if (const auto target = route_for_model(state.config.routing.model_routes, request->model)) {
        route = routed_by_model(*target);
        logging::server().info("Route by model: {} -> {}", modified_model_name(request->model), route);
    } else {
        auto routed = co_await state.pipeline->route_turn(turn_messages(*request));
        logging::server().info("Intent: {}, Route: {}, Local: {}", routed.classification.intent, routed.route,
                               routed.route == Route::local_only);
        trace.classified(routed.classification_report);
        trace.record().intent = routed.classification.intent;
        // The failure is only kept here, not acted on: it matters only if the route turns out
        // local and the answer is to come from the model.
        if (auto failure = classification_unanswered(routed.classification_report))
            unanswered = std::move(failure->reason);
        route = routed.route;
    }
    trace.record().route = request_route(route);
    // Only local_only is answered here. The other routes, cached and local_then_remote among them,
    // go to the relay.
    if (route != Route::local_only) co_return std::nullopt;
    co_return co_await local_answer(state, *request, std::move(unanswered), trace);
}

}  // namespace vestibar
