// What every handler shares: the configuration, the pipeline, the upstream client and the two counters.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "pipeline/pipeline.hpp"
#include "server/http_client.hpp"
#include "server/stats.hpp"

namespace vestibar {

struct AppState {
    Config config;
    std::unique_ptr<Pipeline> pipeline;
    std::shared_ptr<http::Client> http_client;
    std::shared_ptr<SharedCounter> request_count;
    std::shared_ptr<SharedStats> stats;
};

// Builds the pipeline, the upstream client and empty counters for the configuration.
Expected<std::shared_ptr<AppState>> build_app_state(Config config);

}  // namespace vestibar
