// build/vestibar run as a child process on a free loopback port, with a configuration written for the
// test, so that its descriptors, memory, processor time and log output can be watched from outside.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/scratch_dir.hpp"

namespace vestibar::test {

struct ChildConfig {
    ChildConfig(std::string upstream, std::string llm)
        : upstream_url(std::move(upstream)), llm_endpoint(std::move(llm)) {}

    std::string upstream_url;
    std::string llm_endpoint;
    std::uint64_t upstream_timeout_secs = 5;
    std::uint64_t llm_timeout_secs = 2;
    // Further keys of the server section, one "  key: value\n" line each.
    std::string more_server_keys;
    // Whole further sections, such as "ledger:\n  retain-days: 30\n".
    std::string more_sections;
    std::string log_level = "info";
    std::optional<std::string> log_file;  // logging.file, relative to the scratch directory
    std::vector<std::string> extra_args;  // after "-c config.yaml"
    std::optional<std::uint64_t> max_open_files;
};

class VestibarChild {
public:
    // Writes config.yaml into `dir`, starts the program there and waits until /health answers.
    // started() is false when it did not come up.
    VestibarChild(const ScratchDir& dir, const ChildConfig& config);

    bool started() const { return started_; }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return process_->pid(); }
    Process& process() { return *process_; }

private:
    std::uint16_t port_ = 0;
    std::unique_ptr<Process> process_;
    bool started_ = false;
};

// A loopback port that nothing listens on at the moment of the call.
std::uint16_t free_loopback_port();

// Keeps a loopback port bound, not listening, while it lives: a connection to it is refused at once, and no
// other test's server, started alongside, can take the port a stopped one left.
class HeldPort {
public:
    explicit HeldPort(std::uint16_t port);
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

}  // namespace vestibar::test
