// Records every log event of every target while alive, for tests that check what was logged.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace vestibar::logging {

struct CapturedLine {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
};

// While alive, every event of every target (all levels) is recorded here too.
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
