// The HTTP server: built once from the configuration, then serves until it fails.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "error/error.hpp"

namespace vestibar {

struct AppState;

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
