// One logger per target ("vestibar", "vestibar::server", ...). Until logging is installed they
// drop everything, so what the configuration loader logs before then goes nowhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace vestibar::logging {

spdlog::logger& root();      // "vestibar"
spdlog::logger& config();    // "vestibar::config"
spdlog::logger& server();    // "vestibar::server"
spdlog::logger& pipeline();  // "vestibar::pipeline"
spdlog::logger& intent();    // "vestibar::intent"
spdlog::logger& llm();       // "vestibar::llm"
spdlog::logger& ledger();    // "vestibar::ledger"

// Every target's logger, in the order above.
const std::vector<std::shared_ptr<spdlog::logger>>& all();

}  // namespace vestibar::logging
