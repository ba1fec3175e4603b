// What a request is about: the local model is asked first, the keyword table answers when it cannot.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "llm/llm_client.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace vestibar {

struct ClassifiedIntent {
    IntentClassification classification;
    ClassificationReport report;
};

class IntentClassifier {
public:
    explicit IntentClassifier(LlmClient llm) : llm_(std::move(llm)) {}

    // One local model call for the last user message (none when there is no usable one): the model's
    // classification whatever its confidence, or the keyword classification when the model fails, with how
    // it went and what it cost. Never fails.
    boost::asio::awaitable<ClassifiedIntent> classify_intent(const std::vector<ChatMessage>& messages) const;

private:
    // `model_wait` is set to the time the call took.
    boost::asio::awaitable<Expected<IntentClassification>> ask_model(
        std::string prompt, std::chrono::steady_clock::duration& model_wait) const;

    LlmClient llm_;
};

// The keyword classification that stands in for a failed model call, after the WARN line that gives the
// reason. The line is the first stage's of a pipeline run, and is logged on its target.
IntentClassification fall_back_to_keywords(const Error& error, const std::vector<ChatMessage>& messages);

// The fallback reason of a failed model call, by the kind of its error.
ClassificationOutcome fallback_outcome(const Error& error);
// The error as the local model's health shows it: for the model's own failures only the text before the
// reply it quotes, which may echo the conversation.
std::string model_error_summary(const Error& error);

}  // namespace vestibar
