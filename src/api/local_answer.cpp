/*
 * Produces the replies of the local route. A fixed reply is composed here from the token estimate,
 * while the local model's answer is awaited, timed in the trace and then relayed, whole or as a
 * stream. Success is counted in /stats only once the model has answered, so a failure leaves the
 * caller free to note the fallback and send the same request upstream.
 */
#include "api/local_answer.hpp"

#include <chrono>

#include "api/bodies.hpp"
#include "api/relay.hpp"
#include "log/logging.hpp"
#include "stats/usage.hpp"

namespace vestibar {
namespace {

std::uint64_t now_seconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace

// Only a timeout or an unreachable model gives a failure; after any other outcome the result is
// empty and the model may still be asked.
std::optional<AnswerFailure> classification_unanswered(const ClassificationReport& report) {
    if (report.outcome != ClassificationOutcome::timeout && report.outcome != ClassificationOutcome::unreachable)
        return std::nullopt;
    return AnswerFailure{"it did not answer the classification: " + report.model_error};
}

// The route set here is also what makes the ledger row carry its local_fallback mark.
void note_local_fallback(const AppState& state, ChatTrace& trace, std::string_view reason) {
    logging::server().warn("Local model could not answer: {}; sending the request upstream", reason);
    state.stats->update([](Stats& s) { s.local_fallbacks += 1; });
    trace.record().route = RequestRoute::local_fallback;
}

// The estimate serves as the input tokens in the trace, in /stats and in the reply itself, so the
// three agree. A request without a stream field gets the whole reply.
Answer fixed_local_answer(const AppState& state, const ChatCompletionRequest& request, ChatTrace& trace) {
    const auto estimate = prompt_estimate(request.messages);
    state.stats->update([&](Stats& s) { s.record_local_answer(estimate); });
    trace.record().input_tokens = estimate;
    const auto& model = state.config.llm.model;
    if (!request.stream.value_or(false)) return json_reply(200, local_reply_body(model, now_seconds(), estimate));
    // Usage goes into the events only if the client sent stream_options with include_usage true; a
    // missing object or field means no.
    const bool with_usage = request.stream_options && request.stream_options->include_usage.value_or(false);
    return event_stream_reply(local_reply_events(model, now_seconds(), estimate, with_usage));
}

boost::asio::awaitable<Result<Answer, AnswerFailure>> local_model_answer(const AppState& state,
                                                                         const ChatRequest& request,
                                                                         ChatTrace& trace) {
    const auto estimate = prompt_estimate(request.record.messages);
    const auto sent = Clock::now();
    if (!request.record.stream.value_or(false)) {
        auto reply = co_await state.local_model->answer(request);
        // Noted before the result is checked, so that the wait for a failed answer is not taken
        // for own time either.
        trace.local_model_call(sent, Clock::now());
        if (!reply) co_return fail(std::move(reply).error());
        // Read before the reply is moved into relayed() below, which takes the body.
        const auto usage = usage_from_reply(reply->body);
        state.stats->update([&](Stats& s) { s.record_local_answer(estimate); });
        trace.answered_locally_by(state.config.llm.model);
        trace.set_usage(usage.tokens);
        trace.count_tokens_in(*state.stats, TokenTotals::local_model);
        co_return Answer(relayed(std::move(*reply), false));
    }

    // One limit is given both to the call and to the relay that follows it.
    const auto time_limit = state.http_client->settings().total_timeout;
    auto stream = co_await state.local_model->answer_streaming(request, time_limit);
    trace.local_model_call(sent, Clock::now());
    if (!stream) co_return fail(std::move(stream).error());
    state.stats->update([&](Stats& s) { s.record_local_answer(estimate); });
    // The model's name and the token count must be set before relayed_stream, which moves the
    // trace into the stream; set later, they would miss the record.
    trace.answered_locally_by(state.config.llm.model);
    trace.count_tokens_in(*state.stats, TokenTotals::local_model);
    // The bytes already read while waiting for the stream go along, since the client has not had
    // them yet.
    co_return Answer(relayed_stream(std::move(stream->body), SseTap(), trace, time_limit, false,
                                    std::move(stream->received)));
}

}  // namespace vestibar
