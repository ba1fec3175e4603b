#include "support/test_server.hpp"

#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/connection.hpp"

namespace vestibar::test {

namespace asio = boost::asio;

struct TestServer::Loops {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
    boost::system::error_code failure;
};

TestServer::TestServer(Config config) : loops_(std::make_unique<Loops>()) {
    auto state = build_app_state(std::move(config));
    if (!state) throw std::runtime_error("test server: " + state.error().display());
    state_ = std::move(*state);
    for (int i = 0; i < 2; ++i) loops_->loops.push_back(std::make_unique<asio::io_context>(1));
    loops_->acceptor = std::make_unique<asio::ip::tcp::acceptor>(
        *loops_->loops[0], asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = loops_->acceptor->local_endpoint().port();
    asio::co_spawn(*loops_->loops[0],
                   accept_connections(*loops_->acceptor, loops_->loops, state_, loops_->failure), asio::detached);
    for (auto& loop : loops_->loops) {
        loops_->threads.emplace_back([&l = *loop] {
            auto guard = asio::make_work_guard(l);
            l.run();
        });
    }
}

TestServer::~TestServer() {
    for (auto& loop : loops_->loops) loop->stop();
    for (auto& t : loops_->threads) t.join();
    // Connections still open are torn down with their loops, before the state they point to.
    loops_->acceptor.reset();
    loops_->loops.clear();
}

Config test_config(const std::string& upstream_base, const std::string& llm_base) {
    Config c;
    c.server.bind = "127.0.0.1:0";
    c.server.upstream_url = upstream_base;
    c.server.upstream_timeout_secs = 5;
    c.llm.endpoint = llm_base + "/v1/chat/completions";
    c.llm.timeout_secs = 2;
    return c;
}

}  // namespace vestibar::test
