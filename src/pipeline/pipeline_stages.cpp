/*
 * Turns a classification and a request into a finished result, synchronously. The route is decided
 * first, unless the caller supplies it, and then steers command selection and message preparation,
 * while image screening depends only on the setting and the images present. Both arguments are
 * taken by value and their contents moved into the result, so each step must read what it needs
 * before a later one moves it.
 */
#include "pipeline/pipeline_stages.hpp"

#include "intent/routing.hpp"
#include "log/logging.hpp"

namespace vestibar {

PipelineStages::PipelineStages(const Config& config)
    : routing_(config.routing),
      image_processor_(config.image_pipeline),
      tool_selector_(config.tool_execution),
      compressor_(config.text_compression),
      images_enabled_(config.image_pipeline.enabled) {}

Expected<PipelineResult> PipelineStages::finish(IntentClassification classification, ProcessRequest request) const {
    // Must come before the next line, which moves the classification away.
    const Route route = make_routing_decision(routing_, classification);
    return finish_for_route(std::move(classification), route, std::move(request));
}

Expected<PipelineResult> PipelineStages::finish_for_route(IntentClassification classification, Route route,
                                                          ProcessRequest request) const {
    auto& log = logging::pipeline();
    PipelineResult result;
    result.route = route;
    result.is_local = route == Route::local_only;

    // Runs before the messages are moved out below, because the selector reads the last user
    // message from them.
    if (route == Route::local_only) result.local_commands = tool_selector_.select(classification, request.messages);

    if (route == Route::local_then_remote || route == Route::remote_only) {
        log.info("Stage 2-4: Context Compression & Prompt Engineering");
        result.messages = compress_messages(compressor_, request.messages);
    } else {
        // No later step reads the request's messages, so they are moved rather than copied.
        result.messages = std::move(request.messages);
    }

    if (images_enabled_ && !request.images.empty()) {
        log.info("Stage 5-8: Image Processing ({} images)", request.images.size());
        result.image_results = image_processor_.process_images(request.images);
    }

    // Moved last, since command selection above still needs the intent and confidence.
    result.classification = std::move(classification);
    return result;
}

void log_pipeline_completed(std::chrono::steady_clock::duration elapsed, const PipelineResult& result) {
    // The cast drops the fraction: 1.9 ms is logged as 1.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    logging::pipeline().info("Pipeline completed in {}ms, intent={}, route={}", ms, result.classification.intent,
                             result.route);
}

}  // namespace vestibar
