// Asks the local model what the user wants, and holds the routing settings the decision is made from.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "llm/llm_client.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace vestibar {

class IntentClassifier {
public:
    IntentClassifier(LlmClient llm, RoutingConfig routing) : llm_(std::move(llm)), routing_(std::move(routing)) {}

    // One local model call for the last user message; none when there is no usable one.
    boost::asio::awaitable<Expected<IntentClassification>> classify(const std::vector<ChatMessage>& messages) const;
    Route make_routing_decision(const IntentClassification& classification) const;

private:
    LlmClient llm_;
    RoutingConfig routing_;
};

}  // namespace vestibar
