#include "support/test_server.hpp"

#include <stdexcept>

#include <boost/asio/ip/address.hpp>

#include "app/server.hpp"
#include "http/listener.hpp"

namespace vestibar::test {

TestServer::TestServer(Config config) {
    const auto limits = server_limits(config.server);
    auto state = build_app_state(std::move(config));
    if (!state) throw std::runtime_error("test server: " + state.error().display());
    state_ = std::move(*state);
    const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
    auto listener = Listener::bind(loopback, 2, build_routes(state_), limits);
    if (!listener) throw std::runtime_error("test server: " + listener.error().message());
    listener_ = std::move(*listener);
    state_->metrics->watch_connections([&l = *listener_] { return l.open_connections(); });
    port_ = listener_->port();
    listener_->start();
}

// The listener goes first: its connections point at the state.
TestServer::~TestServer() { listener_.reset(); }

Config test_config(const std::string& upstream_base, const std::string& llm_base) {
    Config c;
    c.server.bind = "127.0.0.1:0";
    c.server.upstream_url = upstream_base;
    c.server.upstream_timeout_secs = 5;
    c.llm.endpoint = llm_base + "/v1/chat/completions";
    c.llm.timeout_secs = 2;
    // No file in the user's state directory: the ledger's own tests give it a scratch one.
    c.ledger.enabled = false;
    return c;
}

}  // namespace vestibar::test
