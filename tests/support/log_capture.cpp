/*
 * Adds one shared recording sink to the loggers that all() returns and opens them to trace level,
 * then undoes both when the Capture dies. Events reach sink_it_ through the loggers, and the query
 * methods work on copies taken under the sink's mutex, so logging may go on meanwhile. Saved
 * levels are matched to loggers by position, so all() must give the same loggers in the same order
 * at both ends.
 */
#include "support/log_capture.hpp"

#include <algorithm>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "log/logging.hpp"

namespace vestibar::logging {

class Capture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<CapturedLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    // base_sink calls this with mutex_ already held, so taking the lock again here would deadlock.
    // The message holds views that end with the call, hence the copies.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                          std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<CapturedLine> lines_;
};

Capture::Capture() : sink_(std::make_shared<Sink>()) {
    for (const auto& logger : all()) {
        saved_levels_.push_back(logger->level());
        logger->set_level(spdlog::level::trace);
        logger->sinks().push_back(sink_);
    }
}

Capture::~Capture() {
    std::size_t i = 0;
    for (const auto& logger : all()) {
        auto& sinks = logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger->set_level(saved_levels_[i++]);
    }
}

std::vector<CapturedLine> Capture::lines() const { return sink_->lines(); }

std::vector<std::string> Capture::messages(std::string_view target) const {
    std::vector<std::string> out;
    for (auto& line : sink_->lines())
        if (line.target == target) out.push_back(line.message);
    return out;
}

bool Capture::has(std::string_view target, std::string_view message) const {
    for (auto& line : sink_->lines())
        if (line.target == target && line.message == message) return true;
    return false;
}

void Capture::clear() { sink_->clear(); }

}  // namespace vestibar::logging
