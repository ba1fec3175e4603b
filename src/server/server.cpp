#include "server/server.hpp"

namespace vestibar {

struct Server::Impl {
    Config config;
};

Server::~Server() = default;

Expected<std::unique_ptr<Server>> Server::create(Config config) {
    std::unique_ptr<Server> server(new Server());
    server->impl_ = std::make_unique<Impl>(Impl{std::move(config)});
    return server;
}

Error Server::run() { return Error::io_other("Server error: not implemented yet"); }

}  // namespace vestibar
