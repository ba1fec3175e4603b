/*
 * Holds the fixed instructions for the model and joins the classifier instructions to the last
 * user message to form one prompt. When there is no prompt to build, the caller uses the
 * ready-made UNKNOWN result instead of calling the model.
 */
#include "intent/classifier_prompt.hpp"

#include <fmt/format.h>

#include "intent/last_user_message.hpp"

namespace vestibar {

// The keys in the JSON shape are those classification_from looks up, so renaming one here alone
// would make that member read as its default.
const std::string_view CLASSIFIER_SYSTEM_PROMPT =
    "You are an intent classifier for a code assistant.\n"
    "Classify the user's request into one of these categories:\n"
    "\n"
    "- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)\n"
    "- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes\n"
    "- DEBUG: Error log analysis, stack trace investigation, debugging help\n"
    "- ARCHITECTURE: Design discussions, refactoring plans, new features, system design\n"
    "- EXPLORATION: \"How does this work?\", \"Find where X is defined\", understanding codebases\n"
    "- REVIEW: Code review, security audit, performance analysis\n"
    "- META: Questions about the AI itself, conversation management\n"
    "- VISION: User references an image, screenshot, or diagram\n"
    "\n"
    "Respond with a JSON object:\n"
    "{\"intent\": \"CATEGORY\", \"confidence\": 0.0-1.0, \"reasoning\": \"brief explanation\", "
    "\"sub_intent\": optional}\n"
    "\n"
    "Only output the JSON, nothing else.";

const std::string_view JSON_ONLY_SYSTEM_PROMPT =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";

std::optional<std::string> classification_prompt(const std::vector<ChatMessage>& messages) {
    const ChatMessage* message = find_last_user_message(messages);
    // A part list holding only images passes this test, so a prompt is still built for it.
    if (!message || has_empty_content(*message)) return std::nullopt;
    // The user's text goes in as it is: no escaping, no length limit.
    return fmt::format("{}\n\nUser request:\n{}", CLASSIFIER_SYSTEM_PROMPT, message->text_content());
}

IntentClassification no_user_message_classification() {
    // The confidence is 0.0 here, while classify_fast gives 0.3 with the same reasoning text.
    return {Intent::UNKNOWN, 0.0f, "No user message found", std::nullopt};
}

}  // namespace vestibar
