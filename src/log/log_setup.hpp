// Installing logging: the filter and the sinks behind each target's logger.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/sink.h>

#include "base/result.hpp"
#include "log/log_filter.hpp"

namespace vestibar::logging {

// Console on standard output and, when `file` is given, the daily log file, both behind `filter`.
// The error is the reason the log file could not be created.
Result<Unit, std::string> install(const LogFilter& filter, const std::optional<std::string>& file, bool colour);

// The same with the given outputs, which see exactly the events the filter lets through. A
// sink added to every logger afterwards (a test capture) still sees every event; the outputs keep to
// the filter meanwhile.
void install_outputs(const LogFilter& filter, std::vector<std::shared_ptr<spdlog::sinks::sink>> outputs);

// Writes out what the log file still has queued, stops its writer and takes the installed outputs
// away again. For orderly exit.
void shutdown();

}  // namespace vestibar::logging
