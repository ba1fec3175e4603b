// The instruction texts sent to the local model, and the prompt built from a conversation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/chat.hpp"
#include "types/intent.hpp"

namespace vestibar {

// Lists the eight categories the model may answer with and the JSON shape of the answer.
extern const std::string_view CLASSIFIER_SYSTEM_PROMPT;
// The system message of every classification request.
extern const std::string_view JSON_ONLY_SYSTEM_PROMPT;

// The user prompt for the last user message, or nullopt when there is nothing to classify
// (no user message, or absent / empty text / empty part list content): then the model is not asked.
std::optional<std::string> classification_prompt(const std::vector<ChatMessage>& messages);

// The result given without asking the model when classification_prompt has nothing to send.
IntentClassification no_user_message_classification();

}  // namespace vestibar
