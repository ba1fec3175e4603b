// The composition root: the one place that builds every room from the configuration and wires the
// endpoints into the route table. Then it serves until it fails or a signal has it drain.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "api/app_state.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "http/routes.hpp"
#include "http/server_limits.hpp"

namespace vestibar {

// The pipeline, the upstream client, the local model's client, empty counters and the metrics for the
// configuration.
Expected<std::shared_ptr<AppState>> build_app_state(Config config);
// Every endpoint by its path.
std::shared_ptr<const RouteTable> build_routes(std::shared_ptr<const AppState> state);
// The client time limits of the configuration.
ServerLimits server_limits(const ServerConfig& server);

class Server {
public:
    // Parses server.bind, builds the pipeline, the upstream client and the counters.
    static Expected<std::unique_ptr<Server>> create(Config config);
    ~Server();

    // Logs the start-up line, binds and serves on one thread per core until serving fails (the error) or
    // SIGTERM or SIGINT has it drain (nothing). A second signal ends the process at once.
    std::optional<Error> run();

private:
    Server() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vestibar
