// Reading the ledger: what the requests of a time span came to, grouped by day, model, client, route or
// endpoint, with their cost and savings at the prices in force. One report feeds "/usage" (JSON) and
// `vestibar usage` (JSON, a table or CSV).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/config.hpp"
#include "ledger/cost.hpp"

namespace vestibar {

enum class UsageKey { day, model, client, route, endpoint };
std::string_view to_string(UsageKey key);

// Which rows, and how they are grouped.
struct UsageQuery {
    std::int64_t since_ms = 0;  // included
    std::int64_t until_ms = 0;  // excluded
    std::vector<UsageKey> by;
};

// A parameter that cannot be read: its name and what is wrong, for a 400 or the command line.
struct UsageParamError {
    std::string message;  // "since: ..." 
};

// `since` and `until`: a date ("2026-12-01": its start for since, its end for until, UTC), an RFC 3339
// time, or an age before `now_ms` ("7d", "24h"); since defaults to 30 days before now, until to now.
// `by`: a comma list of day, model, client, route, endpoint, each once; model by default.
Result<UsageQuery, UsageParamError> usage_query(std::optional<std::string_view> since,
                                                std::optional<std::string_view> until,
                                                std::optional<std::string_view> by, std::int64_t now_ms);

struct UsageFigures {
    std::uint64_t requests = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t cached_input_tokens = 0;
    std::uint64_t cache_write_input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t reasoning_tokens = 0;
    std::uint64_t priced_requests = 0;    // of a model with a price
    std::uint64_t unpriced_requests = 0;  // sent upstream for a model without one: their cost is unknown
    double cost_usd = 0;                  // of the priced requests; shown as null when there are none
    Savings saved_usd;
    UsageFigures& operator+=(const UsageFigures& other);
};

struct UsageRow {
    std::vector<std::string> keys;  // one per UsageQuery::by, in its order
    UsageFigures figures;
};

struct UsageReport {
    UsageQuery query;
    std::vector<UsageRow> rows;  // ordered by their keys
    UsageFigures totals;
};

// Reads the ledger at `path` on a read-only connection of its own. The error says why it cannot.
Result<UsageReport, std::string> read_usage(const std::filesystem::path& path, const UsageQuery& query,
                                            const PriceTable& prices);

// {"since", "until", "by", "rows": [...], "totals": {...}}, as "/usage" answers.
std::string usage_json(const UsageReport& report);
// For people: aligned columns, a totals line last.
std::string usage_table(const UsageReport& report);
// One header line, one line per row, the totals last (keys "total").
std::string usage_csv(const UsageReport& report);

// "2026-12-17T08:30:00Z" (with milliseconds when there are some).
std::string utc_time_text(std::int64_t ms);

}  // namespace vestibar
