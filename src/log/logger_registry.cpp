/*
 * Builds one logger for each target name on first use and hands them out by position. The named
 * accessors index into the list that make_loggers fills, so the order of the names and the
 * accessors' numbers must change together.
 */
#include <algorithm>

#include "log/logging.hpp"

namespace vestibar::logging {
namespace {

std::vector<std::shared_ptr<spdlog::logger>> make_loggers() {
    std::vector<std::shared_ptr<spdlog::logger>> loggers;
    for (const char* name : {"vestibar", "vestibar::config", "vestibar::server", "vestibar::pipeline",
                             "vestibar::intent", "vestibar::llm", "vestibar::ledger"}) {
        auto logger = std::make_shared<spdlog::logger>(name);
        // The logger starts with no sinks; level off also drops messages before their text is
        // formatted.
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
spdlog::logger& ledger() { return *all()[6]; }

}  // namespace vestibar::logging
