// What a request is about: the local model is asked first, the keyword table answers when it cannot.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "llm/llm_client.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace vestibar {

class IntentClassifier {
public:
    explicit IntentClassifier(LlmClient llm) : llm_(std::move(llm)) {}

    // One local model call for the last user message; none when there is no usable one.
    boost::asio::awaitable<Expected<IntentClassification>> classify(const std::vector<ChatMessage>& messages) const;
    // The model's classification whatever its confidence, or the keyword classification when the model
    // fails. Never fails.
    boost::asio::awaitable<IntentClassification> classify_intent(const std::vector<ChatMessage>& messages) const;

private:
    LlmClient llm_;
};

// The keyword classification that stands in for a failed model call, after the WARN line that gives the
// reason. The line is the first stage's of a pipeline run, and is logged on its target.
IntentClassification fall_back_to_keywords(const Error& error, const std::vector<ChatMessage>& messages);

}  // namespace vestibar
