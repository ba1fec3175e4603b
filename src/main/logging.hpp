// One logger per target ("vestibar", "vestibar::server", ...). Until logging is installed they
// drop everything, so what the configuration loader logs before then goes nowhere.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace vestibar::logging {

spdlog::logger& root();      // "vestibar"
spdlog::logger& config();    // "vestibar::config"
spdlog::logger& server();    // "vestibar::server"
spdlog::logger& pipeline();  // "vestibar::pipeline"
spdlog::logger& intent();    // "vestibar::intent"
spdlog::logger& llm();       // "vestibar::llm"

// Every target's logger, in the order above.
const std::vector<std::shared_ptr<spdlog::logger>>& all();

struct CapturedLine {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
};

// For tests: while alive, every event of every target (all levels) is recorded here too.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<CapturedLine> lines() const;
    // Messages of one target, in order.
    std::vector<std::string> messages(std::string_view target) const;
    bool has(std::string_view target, std::string_view message) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::vector<spdlog::level::level_enum> saved_levels_;
};

}  // namespace vestibar::logging
