/*
 * Classifies a conversation by asking the model and, if that fails in any reported way, by
 * keywords. classify_intent builds the prompt, awaits ask_model and turns an error into a keyword
 * result plus an outcome and a short summary in the report. Errors therefore end here as data, and
 * the caller receives a classification on each of the three paths.
 */
#include "intent/intent_classifier.hpp"

#include "base/utf8.hpp"
#include "intent/classification_reply.hpp"
#include "intent/classifier_prompt.hpp"
#include "intent/fast_classifier.hpp"
#include "log/logging.hpp"

namespace vestibar {
namespace {

using Clock = std::chrono::steady_clock;

// A summary is shown on a page, so it is kept to a line.
constexpr std::size_t kSummaryLimit = 200;

}  // namespace

// Makes the call and reads the answer; both a failed call and an unreadable reply come back as an
// Error. `model_wait` is written after a suspension, so what it refers to must outlive the
// coroutine; classify_intent passes a field of its own frame.
boost::asio::awaitable<Expected<IntentClassification>> IntentClassifier::ask_model(std::string prompt,
                                                                                   Clock::duration& model_wait) const {
    ChatMessage user;
    user.role = MessageRole::user;
    user.content = MessageContent(std::move(prompt));
    std::vector<ChatMessage> request;
    request.push_back(std::move(user));
    // Arguments are named first: g++ 12 destroys prvalue arguments of a coroutine call twice.
    std::optional<std::vector<Tool>> no_tools;
    std::optional<std::string> system_prompt{std::string(JSON_ONLY_SYSTEM_PROMPT)};
    const auto asked = Clock::now();
    auto reply = co_await llm_.chat_completion(std::move(request), std::move(no_tools), std::move(system_prompt));
    // Taken before the error check so that a failed call reports its wait too. Reading the reply
    // is not counted.
    model_wait = Clock::now() - asked;
    if (!reply) co_return fail(std::move(reply).error());

    // The reply text is a temporary that lives until the end of this statement, which is enough
    // because the classification owns its strings.
    auto classification = parse_classification_response(classification_reply_text(*reply));
    if (!classification) co_return fail(Error::intent(std::move(classification).error()));
    co_return std::move(*classification);
}

// `messages` is held by reference across the model call and read again by the keyword fallback, so
// the caller must keep it alive and unchanged until the result arrives.
boost::asio::awaitable<ClassifiedIntent> IntentClassifier::classify_intent(
    const std::vector<ChatMessage>& messages) const {
    const auto start = Clock::now();
    ClassifiedIntent out;
    auto& report = out.report;
    auto prompt = classification_prompt(messages);
    if (!prompt) {
        out.classification = no_user_message_classification();
        report.outcome = ClassificationOutcome::no_user_message;
    } else {
        auto classification = co_await ask_model(std::move(*prompt), report.model_wait);
        if (classification) {
            out.classification = std::move(*classification);
            report.outcome = ClassificationOutcome::model;
        } else {
            // The error is only read here, not moved from, because the outcome and the summary
            // below need it as well.
            out.classification = fall_back_to_keywords(classification.error(), messages);
            report.outcome = fallback_outcome(classification.error());
            report.model_error = model_error_summary(classification.error());
        }
    }
    // Covers the whole run, including prompt building and any fallback, so it is at least as long
    // as the model wait.
    report.elapsed = Clock::now() - start;
    co_return out;
}

IntentClassification fall_back_to_keywords(const Error& error, const std::vector<ChatMessage>& messages) {
    logging::pipeline().warn("LLM classification failed: {}, falling back to fast classifier", error.display());
    return FastClassifier::classify_fast(messages);
}

ClassificationOutcome fallback_outcome(const Error& error) {
    switch (error.kind()) {
        case Error::Kind::Timeout: return ClassificationOutcome::timeout;
        case Error::Kind::Http: return ClassificationOutcome::unreachable;
        // ask_model raises this kind when the model answered but its reply could not be read as
        // JSON.
        case Error::Kind::Intent: return ClassificationOutcome::bad_classification;
        default: return ClassificationOutcome::model_error;
    }
}

std::string model_error_summary(const Error& error) {
    std::string text = error.display();
    if (error.kind() == Error::Kind::Llm || error.kind() == Error::Kind::Intent) {
        // "LLM inference error: Request failed with status 503 Service Unavailable: <reply>": the kind,
        // then the first clause; what follows is the model's reply or the parser's view of it.
        const auto kind_end = text.find(": ");
        // The search resumes past the first separator to find the second. A text with only one
        // separator has nothing to cut and stays whole.
        const auto clause_end = kind_end == std::string::npos ? kind_end : text.find(": ", kind_end + 2);
        if (clause_end != std::string::npos) text.resize(clause_end);
    }
    // Applies to all kinds, after the clause cut, so a long first clause is shortened too.
    text.resize(utf8_prefix(text, kSummaryLimit).size());
    return text;
}

}  // namespace vestibar
