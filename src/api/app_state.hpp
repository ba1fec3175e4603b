// What every endpoint shares: the configuration, the pipeline, the upstream clients, the local model's
// client for answers, the two counters, the metrics and the usage ledger.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "ledger/ledger.hpp"
#include "llm/local_answer_client.hpp"
#include "metrics/metrics.hpp"
#include "pipeline/pipeline.hpp"
#include "stats/stats.hpp"
#include "upstream/http_client.hpp"

namespace vestibar {

// A relayed path prefix and where its requests go: server.upstream-url through the shared upstream client,
// or an upstream of its own through a client of its own (its own connection pool for that host).
struct RelayUpstream {
    std::string prefix;
    std::string url;  // base URL; the path after "/v1" follows it
    std::shared_ptr<upstream::Client> client;
};

struct AppState {
    Config config;
    std::unique_ptr<Pipeline> pipeline;
    std::shared_ptr<upstream::Client> http_client;
    std::vector<RelayUpstream> relay_upstreams;  // one per entry of server.relay-paths, in its order
    std::shared_ptr<const LocalAnswerClient> local_model;
    std::shared_ptr<SharedCounter> request_count;
    std::shared_ptr<SharedStats> stats;
    std::shared_ptr<Metrics> metrics;
    // Never null once built; off (keeping nothing) when disabled or when its file could not be used.
    std::shared_ptr<Ledger> ledger;
};

}  // namespace vestibar
