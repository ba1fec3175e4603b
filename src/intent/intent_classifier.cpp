#include "intent/intent_classifier.hpp"

#include "intent/classification_reply.hpp"
#include "intent/classifier_prompt.hpp"
#include "intent/fast_classifier.hpp"
#include "log/logging.hpp"

namespace vestibar {

boost::asio::awaitable<Expected<IntentClassification>> IntentClassifier::classify(
    const std::vector<ChatMessage>& messages) const {
    auto prompt = classification_prompt(messages);
    if (!prompt) co_return no_user_message_classification();

    ChatMessage user;
    user.role = MessageRole::user;
    user.content = MessageContent(std::move(*prompt));
    std::vector<ChatMessage> request;
    request.push_back(std::move(user));
    // Arguments are named first: g++ 12 destroys prvalue arguments of a coroutine call twice.
    std::optional<std::vector<Tool>> no_tools;
    std::optional<std::string> system_prompt{std::string(JSON_ONLY_SYSTEM_PROMPT)};
    auto reply = co_await llm_.chat_completion(std::move(request), std::move(no_tools), std::move(system_prompt));
    if (!reply) co_return fail(std::move(reply).error());

    auto classification = parse_classification_response(classification_reply_text(*reply));
    if (!classification) co_return fail(Error::intent(std::move(classification).error()));
    co_return std::move(*classification);
}

boost::asio::awaitable<IntentClassification> IntentClassifier::classify_intent(
    const std::vector<ChatMessage>& messages) const {
    auto classification = co_await classify(messages);
    if (classification) co_return std::move(*classification);
    co_return fall_back_to_keywords(classification.error(), messages);
}

IntentClassification fall_back_to_keywords(const Error& error, const std::vector<ChatMessage>& messages) {
    logging::pipeline().warn("LLM classification failed: {}, falling back to fast classifier", error.display());
    return FastClassifier::classify_fast(messages);
}

}  // namespace vestibar
