// Everything a pipeline run does after classification: routing, local commands, compression and image
// screening. No I/O; the asynchronous run calls into this.
#pragma once

#include <chrono>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "pipeline/context_compressor.hpp"
#include "pipeline/image_processor.hpp"
#include "pipeline/pipeline_types.hpp"
#include "pipeline/tool_pre_selector.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace vestibar {

class PipelineStages {
public:
    // Each component keeps its own copy of its section.
    explicit PipelineStages(const Config& config);

    // Routes the classification, then prepares the request for that route (see finish_for_route).
    Expected<PipelineResult> finish(IntentClassification classification, ProcessRequest request) const;

    // Local commands for local_only; compressed messages (with the "Stage 2-4" line) for the two remote
    // routes, the request's own messages otherwise; image screening (with the "Stage 5-8" line) when
    // enabled and there are images.
    Expected<PipelineResult> finish_for_route(IntentClassification classification, Route route,
                                              ProcessRequest request) const;

    const RoutingConfig& routing() const { return routing_; }

private:
    RoutingConfig routing_;
    ImageProcessor image_processor_;
    ToolPreSelector tool_selector_;
    ContextCompressor compressor_;
    bool images_enabled_;
};

// INFO "Pipeline completed in {}ms, intent={}, route={}" with whole milliseconds, truncated.
void log_pipeline_completed(std::chrono::steady_clock::duration elapsed, const PipelineResult& result);

}  // namespace vestibar
