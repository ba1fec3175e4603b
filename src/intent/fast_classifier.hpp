// Keyword classification of the last user message: the model-free fallback when the local model fails.
#pragma once

#include <vector>

#include "types/chat.hpp"
#include "types/intent.hpp"

namespace vestibar {

class FastClassifier {
public:
    // The first keyword group (in fixed order) found in the lower-cased last user message decides.
    // Never fails; sub_intent is always absent.
    static IntentClassification classify_fast(const std::vector<ChatMessage>& messages);
};

}  // namespace vestibar
