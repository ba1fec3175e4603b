// The composition root: the one place that builds every room from the configuration and wires the
// endpoints into the route table. Then it serves until it fails.
#pragma once

#include <memory>

#include "api/app_state.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "http/routes.hpp"

namespace vestibar {

// The pipeline, the upstream client, empty counters and the metrics for the configuration.
Expected<std::shared_ptr<AppState>> build_app_state(Config config);
// Every endpoint by its path.
std::shared_ptr<const RouteTable> build_routes(std::shared_ptr<const AppState> state);

class Server {
public:
    // Parses server.bind, builds the pipeline, the upstream client and the counters.
    static Expected<std::unique_ptr<Server>> create(Config config);
    ~Server();

    // Logs the start-up line, binds and serves on one thread per core; returns only on failure.
    Error run();

private:
    Server() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vestibar
