/*
 * Keeps one logger per target, silent at first, and lets a Capture record what they log. The
 * accessors pick loggers by position in the list make_loggers builds. A Capture adds one shared
 * sink to each logger and opens its level, then undoes both when destroyed; its queries work on
 * copies taken from that sink.
 */
#include <algorithm>

#include "main/logging.hpp"

namespace vestibar::logging {
namespace {

std::vector<std::shared_ptr<spdlog::logger>> make_loggers() {
    std::vector<std::shared_ptr<spdlog::logger>> loggers;
    for (const char* name : {"vestibar", "vestibar::config", "vestibar::server", "vestibar::pipeline",
                             "vestibar::intent", "vestibar::llm"}) {
        auto logger = std::make_shared<spdlog::logger>(name);
        logger->set_level(spdlog::level::off);
        loggers.push_back(std::move(logger));
    }
    return loggers;
}

}  // namespace

const std::vector<std::shared_ptr<spdlog::logger>>& all() {
    static const auto loggers = make_loggers();
    return loggers;
}

spdlog::logger& root() { return *all()[0]; }
spdlog::logger& config() { return *all()[1]; }
spdlog::logger& server() { return *all()[2]; }
spdlog::logger& pipeline() { return *all()[3]; }
spdlog::logger& intent() { return *all()[4]; }
spdlog::logger& llm() { return *all()[5]; }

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
    // base_sink already holds mutex_ around this call, so locking it again here would deadlock;
    // lines() and clear() come from outside and must lock.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The message holds views that need not outlive the log call, so name and text are copied.
        lines_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                          std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<CapturedLine> lines_;
};

Capture::Capture() : sink_(std::make_shared<Sink>()) {
    for (const auto& logger : all()) {
        // Saved in the order of all(), by which the destructor matches levels to loggers. A nested
        // Capture saves trace, so it must be destroyed before the outer one.
        saved_levels_.push_back(logger->level());
        logger->set_level(spdlog::level::trace);
        logger->sinks().push_back(sink_);
    }
}

Capture::~Capture() {
    std::size_t i = 0;
    for (const auto& logger : all()) {
        auto& sinks = logger->sinks();
        // Matches by pointer, so sinks added by others stay attached.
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
