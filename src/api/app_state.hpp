// What every endpoint shares: the configuration, the pipeline, the upstream client, the local model's
// client for answers, the two counters, the metrics and the usage ledger.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "ledger/ledger.hpp"
#include "llm/local_answer_client.hpp"
#include "metrics/metrics.hpp"
#include "pipeline/pipeline.hpp"
#include "stats/stats.hpp"
#include "upstream/http_client.hpp"

namespace vestibar {

struct AppState {
    Config config;
    std::unique_ptr<Pipeline> pipeline;
    std::shared_ptr<upstream::Client> http_client;
    std::shared_ptr<const LocalAnswerClient> local_model;
    std::shared_ptr<SharedCounter> request_count;
    std::shared_ptr<SharedStats> stats;
    std::shared_ptr<Metrics> metrics;
    // Never null once built; off (keeping nothing) when disabled or when its file could not be used.
    std::shared_ptr<Ledger> ledger;
};

}  // namespace vestibar
