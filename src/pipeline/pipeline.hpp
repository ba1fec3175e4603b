// The staged preprocessing of one non-streaming request: classify (local model, keywords as fallback),
// route, then prepare the messages, local commands and images for that route.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "intent/intent_classifier.hpp"
#include "pipeline/pipeline_stages.hpp"
#include "pipeline/pipeline_types.hpp"

namespace vestibar {

class Pipeline {
public:
    // Fails only when the local model client cannot be built.
    static Expected<std::unique_ptr<Pipeline>> create(Config config);

    boost::asio::awaitable<Expected<PipelineResult>> process(ProcessRequest request) const;
    // A run for a route chosen without the classifier (routing.model-routes): the request prepared for
    // `route` as a classified run would prepare it. Its classification is UNKNOWN, and its report is not one
    // to count: the local model was not asked.
    Expected<PipelineResult> process_for_route(ProcessRequest request, Route route) const;
    // Classification and the routing decision alone, for a request the pipeline does not prepare (the
    // agents' own APIs, which go upstream as they came): `messages` hold the turn to classify.
    boost::asio::awaitable<RoutedTurn> route_turn(const std::vector<ChatMessage>& messages) const;
    // A run's request prepared again as a run that had routed it to `route` would have prepared it: a
    // local_only request that the local model could not answer goes remote_only, compressed.
    Expected<PipelineResult> reroute(PipelineResult result, Route route) const;

    const Config& config() const { return config_; }

private:
    Pipeline(Config config, IntentClassifier classifier, PipelineStages stages)
        : config_(std::move(config)), intent_classifier_(std::move(classifier)), stages_(std::move(stages)) {}

    Config config_;
    IntentClassifier intent_classifier_;
    PipelineStages stages_;
};

}  // namespace vestibar
