/*
 * Joins the asynchronous classifier to the synchronous stages. A normal run awaits the
 * classification, hands it with the request to the stages, then attaches the classifier's report
 * to the result. The other entry points use one half each: preparation for a given route, or
 * classification and routing without preparation.
 */
#include "pipeline/pipeline.hpp"

#include <chrono>

#include "intent/routing.hpp"
#include "log/logging.hpp"

namespace vestibar {

Expected<std::unique_ptr<Pipeline>> Pipeline::create(Config config) {
    auto llm = LlmClient::create(config.llm);
    if (!llm) return fail(std::move(llm).error());
    IntentClassifier classifier(std::move(*llm));
    // The stages read the config, so they are built before the next line moves it away.
    PipelineStages stages(config);
    return std::unique_ptr<Pipeline>(new Pipeline(std::move(config), std::move(classifier), std::move(stages)));
}

boost::asio::awaitable<Expected<PipelineResult>> Pipeline::process(ProcessRequest request) const {
    const auto start = std::chrono::steady_clock::now();
    logging::pipeline().info("Stage 1: Intent Classification");
    auto classified = co_await intent_classifier_.classify_intent(request.messages);
    auto result = stages_.finish(std::move(classified.classification), std::move(request));
    // The report is a separate member from the classification moved out above, so it is still
    // intact here. A failed run returns its error without a completion line.
    if (result) {
        result->classification_report = std::move(classified.report);
        log_pipeline_completed(std::chrono::steady_clock::now() - start, *result);
    }
    co_return result;
}

Expected<PipelineResult> Pipeline::process_for_route(ProcessRequest request, Route route) const {
    return stages_.finish_for_route(IntentClassification{}, route, std::move(request));
}

// The messages are held by reference across the await, so the caller must keep them alive until
// this completes.
boost::asio::awaitable<RoutedTurn> Pipeline::route_turn(const std::vector<ChatMessage>& messages) const {
    auto classified = co_await intent_classifier_.classify_intent(messages);
    const Route route = make_routing_decision(config_.routing, classified.classification);
    co_return RoutedTurn{std::move(classified.classification), route, std::move(classified.report)};
}

Expected<PipelineResult> Pipeline::reroute(PipelineResult result, Route route) const {
    // Only the messages are carried over, without images, so the new result has no image verdicts.
    ProcessRequest request{std::move(result.messages), {}, std::nullopt};
    auto rerouted = stages_.finish_for_route(std::move(result.classification), route, std::move(request));
    if (rerouted) rerouted->classification_report = std::move(result.classification_report);
    return rerouted;
}

}  // namespace vestibar
