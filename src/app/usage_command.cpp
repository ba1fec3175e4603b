#include "app/usage_command.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "ledger/usage_report.hpp"

namespace vestibar {

CommandOutput usage_command(const Config& config, const UsageArgs& args) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto query = usage_query(args.since, args.until, args.by, now_ms);
    if (!query) return {2, {}, fmt::format("Error: --{}\n", query.error().message)};
    auto path = ledger_file(config.ledger);
    if (!path) return {1, {}, "Error: no ledger.path is set and no home directory was found\n"};
    auto prices = prices_in_force(config.ledger);
    if (!prices) return {1, {}, fmt::format("Error: {}\n", prices.error().display())};
    auto report = read_usage(*path, *query, *prices);
    if (!report) return {1, {}, fmt::format("Error: ledger {}: {}\n", debug_quote(path->string()), report.error())};
    if (args.format == "json") return {0, usage_json(*report) + "\n", {}};
    if (args.format == "csv") return {0, usage_csv(*report), {}};
    return {0, usage_table(*report), {}};
}

}  // namespace vestibar
