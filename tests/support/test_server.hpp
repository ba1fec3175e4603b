// The real server, in process, on a loopback port the OS picks; stopped when the object goes away.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/app_state.hpp"
#include "config/config.hpp"

namespace vestibar {
class Listener;
}

namespace vestibar::test {

class TestServer {
public:
    explicit TestServer(Config config);
    ~TestServer();

    std::uint16_t port() const { return port_; }
    const AppState& state() const { return *state_; }

private:
    std::shared_ptr<AppState> state_;
    std::unique_ptr<Listener> listener_;
    std::uint16_t port_ = 0;
};

// A configuration whose upstream and local model are the given base URLs (local model: its
// "/v1/chat/completions"), with short time limits suited to tests.
Config test_config(const std::string& upstream_base, const std::string& llm_base);

}  // namespace vestibar::test
