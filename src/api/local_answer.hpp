// The answers of the local route: the fixed reply (whole, or as events when the client asked for a
// stream), or the local model's own answer relayed as an upstream reply is. Each counts itself in /stats
// and notes what it cost in the trace.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.hpp"
#include "api/chat_trace.hpp"
#include "http/endpoint.hpp"
#include "llm/local_answer_client.hpp"
#include "types/chat.hpp"
#include "types/chat_json.hpp"

namespace vestibar {

Answer fixed_local_answer(const AppState& state, const ChatCompletionRequest& request, ChatTrace& trace);

// The local model's answer, streamed when the client asked for a stream; or why it gave none, in which
// case nothing has gone to the client and nothing was counted but the wait. `request` stays as it is, for
// the upstream should the local model fail.
boost::asio::awaitable<Result<Answer, AnswerFailure>> local_model_answer(const AppState& state,
                                                                         const ChatRequest& request,
                                                                         ChatTrace& trace);

// A local model that did not answer the classification (no answer in time, or none at all) is not asked
// to answer: the request would wait for it a second time before going upstream.
std::optional<AnswerFailure> classification_unanswered(const ClassificationReport& report);

// The local model could not answer before anything went to the client: one WARN line says why, and the
// request is counted as one that fell back upstream.
void note_local_fallback(const AppState& state, ChatTrace& trace, std::string_view reason);

}  // namespace vestibar
