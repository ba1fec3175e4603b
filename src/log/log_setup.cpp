/*
 * Connects the loggers to their outputs by giving each logger one gate, which carries that
 * target's level and forwards to the shared outputs. The gates and the log file are remembered in
 * one static state, so a later install or shutdown can undo exactly what was added. That state has
 * no lock of its own, so these calls must not overlap.
 */
#include "log/log_setup.hpp"

#include <algorithm>
#include <cstdio>

#include "log/log_console_sink.hpp"
#include "log/log_file_sink.hpp"
#include "log/log_format.hpp"
#include "log/logging.hpp"

namespace vestibar::logging {
namespace {

// Applies one target's level in front of the shared outputs. The level sits on this sink, not only
// on the logger, so that a test capture which opens a logger to every level does not open the outputs too.
class TargetGate final : public spdlog::sinks::sink {
public:
    TargetGate(std::vector<std::shared_ptr<spdlog::sinks::sink>> outputs, spdlog::level::level_enum level)
        : outputs_(std::move(outputs)) {
        // log does not test the level itself; spdlog's logger asks the sink's should_log first,
        // and this level is what it compares with.
        set_level(level);
    }
    void log(const spdlog::details::log_msg& msg) override {
        for (auto& output : outputs_) output->log(msg);
    }
    void flush() override {
        for (auto& output : outputs_) output->flush();
    }
    // Patterns and formatters are ignored here, so setting one on a logger does not reach the
    // shared outputs.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::vector<std::shared_ptr<spdlog::sinks::sink>> outputs_;
};

struct Installed {
    std::vector<std::shared_ptr<spdlog::sinks::sink>> gates;
    std::shared_ptr<DailyFileSink> file;
};

Installed& installed() {
    static Installed state;
    return state;
}

// Takes out only the sinks listed as gates, so a sink someone else added stays on its logger.
void remove_gates() {
    auto& gates = installed().gates;
    for (const auto& logger : all()) {
        auto& sinks = logger->sinks();
        sinks.erase(std::remove_if(sinks.begin(), sinks.end(),
                                   [&](const auto& sink) {
                                       return std::find(gates.begin(), gates.end(), sink) != gates.end();
                                   }),
                     sinks.end());
        logger->set_level(spdlog::level::off);
    }
    gates.clear();
}

}  // namespace

void install_outputs(const LogFilter& filter, std::vector<std::shared_ptr<spdlog::sinks::sink>> outputs) {
    // Old gates go first, or a second install would write each event twice.
    remove_gates();
    // The installing thread is the main thread; it gets ThreadId(01).
    current_thread_number();
    for (const auto& logger : all()) {
        auto level = filter.level_for(logger->name());
        auto gate = std::make_shared<TargetGate>(outputs, level);
        logger->sinks().insert(logger->sinks().begin(), gate);
        // The logger needs the level too, so that events below it are turned away before they
        // reach the sinks.
        logger->set_level(level);
        installed().gates.push_back(std::move(gate));
    }
}

Result<Unit, std::string> install(const LogFilter& filter, const std::optional<std::string>& file, bool colour) {
    // The previous file is written out and closed before the new one opens, as both may have the
    // same name.
    if (auto previous = std::move(installed().file)) previous->shutdown();
    std::vector<std::shared_ptr<spdlog::sinks::sink>> outputs{std::make_shared<ConsoleSink>(stdout, colour)};
    if (file) {
        auto opened = DailyFileSink::open(*file, colour);
        if (!opened) return fail(std::move(opened.error()));
        // Kept here as well as in the outputs, because shutdown needs the file sink's own type to
        // stop its writer.
        installed().file = opened.value();
        outputs.push_back(std::move(opened.value()));
    }
    install_outputs(filter, std::move(outputs));
    return Unit{};
}

void shutdown() {
    if (auto file = std::move(installed().file)) file->shutdown();
    remove_gates();
}

}  // namespace vestibar::logging
