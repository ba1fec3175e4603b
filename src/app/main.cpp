#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/args.hpp"
#include "app/server.hpp"
#include "app/usage_command.hpp"
#include "base/quote.hpp"
#include "config/config.hpp"
#include "config/config_error.hpp"
#include "error/error.hpp"
#include "log/log_filter.hpp"
#include "log/log_format.hpp"
#include "log/log_setup.hpp"
#include "log/logging.hpp"

namespace {

using namespace vestibar;

// Logging goes first so that its last lines come out before the error line.
int exit_with(const std::string& error_debug) {
    logging::shutdown();
    fmt::print(stderr, "Error: {}\n", error_debug);
    return 1;
}

int run(int argc, char** argv) {
    // A log reader that goes away (stdout piped into a pager that quits) must not kill the server.
    std::signal(SIGPIPE, SIG_IGN);
    auto args = parse_args(argc, argv);
    if (!args) {
        std::fputs(args.error().out.c_str(), stdout);
        std::fputs(args.error().err.c_str(), stderr);
        return args.error().status;
    }

    auto config = Config::load(args->config);
    if (!config) return exit_with(config.error().debug());
    if (args->usage) {
        const auto printed = usage_command(*config, *args->usage);
        std::fputs(printed.out.c_str(), stdout);
        std::fputs(printed.err.c_str(), stderr);
        return printed.status;
    }

    auto filter = logging::LogFilter::parse(args->log_level.value_or(config->logging.level));
    if (!filter) filter = logging::LogFilter::parse("info");
    auto installed = logging::install(*filter, config->logging.file, logging::colour_wanted(std::getenv("NO_COLOR")));
    if (!installed) {
        fmt::print(stderr, "initializing rolling file appender failed: {}\n", installed.error());
        return 1;
    }

    logging::root().info("Starting VESTIBAR v0.1.0");
    logging::root().info("Configuration loaded from: {}", debug_quote(args->config.string()));

    auto server = Server::create(std::move(config.value()));
    if (!server) return exit_with(server.error().debug());
    if (auto failure = server.value()->run()) return exit_with(failure->debug());
    // Drained after a signal: the log file gets every line before the process ends.
    logging::shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
