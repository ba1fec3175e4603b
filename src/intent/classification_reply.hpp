// Reading the local model's free-form answer as an IntentClassification.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace vestibar {

// Cuts the JSON text out of the reply — a "```json" fence (an array bracket preferred to a brace), else
// first "{" to last "}", else first "[" to last "]", else the reply trimmed of Unicode white space — and
// reads it as one JSON value. Valid JSON that is not a classification reads with defaults
// (UNKNOWN, 0.0, "No reasoning provided"); unreadable JSON gives
// "Failed to parse intent classification: <reader message>", for the caller to raise as an intent error.
Result<IntentClassification, std::string> parse_classification_response(std::string_view reply);

// The text of the first choice's message; empty when the reply has no choices.
std::string classification_reply_text(const ChatCompletionResponse& response);

}  // namespace vestibar
