// Reading the ledger: what the requests of a time span came to, grouped by day (in a time zone), model,
// client, route or endpoint, with their cost and savings at the prices in force. One report feeds "/usage"
// (JSON) and `vestibar usage` (JSON, a table or CSV), whether that reads the file or asks the service.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/config.hpp"
#include "ledger/cost.hpp"
#include "ledger/time_zone.hpp"

namespace vestibar {

enum class UsageKey { day, model, client, route, endpoint };
std::string_view to_string(UsageKey key);

// Which rows, and how they are grouped.
struct UsageQuery {
    std::int64_t since_ms = 0;  // included
    std::int64_t until_ms = 0;  // excluded
    std::vector<UsageKey> by;
    TimeZone zone;  // of the days of by=day, of dates in since and until, and of the times written back
};

// The parameters as "/usage" takes them, each absent when not given.
struct UsageParams {
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::string> by;
    std::optional<std::string> tz;
};
// Their names, in the order above: any other parameter is refused.
inline constexpr std::array<std::string_view, 4> kUsageParamNames = {"since", "until", "by", "tz"};

// A parameter that cannot be read: its name and what is wrong, for a 400 or the command line.
struct UsageParamError {
    std::string message;  // "since: ..."
};

// `since` and `until`: a date ("2026-12-01": its start for since, its end for until, in `tz`), an RFC 3339
// time, or an age before `now_ms` ("7d", "24h"); since defaults to 30 days before until, until to now.
// `by`: a comma list of day, model, client, route, endpoint, each once; model by default. `tz`: an IANA
// zone name, UTC by default.
Result<UsageQuery, UsageParamError> usage_query(const UsageParams& params, std::int64_t now_ms);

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

// Reads the ledger at `path` on a read-only connection of its own. The error says why it cannot
// (LedgerDb::open_for_reading's reasons, or SQLite's).
Result<UsageReport, std::string> read_usage(const std::filesystem::path& path, const UsageQuery& query,
                                            const PriceTable& prices);

// {"since", "until", "tz", "by", "rows": [...], "totals": {...}}, as "/usage" answers; costs to six decimals.
std::string usage_json(const UsageReport& report);
// The report back from what usage_json wrote (the service's answer); the error says what is missing.
Result<UsageReport, std::string> usage_report_from_json(std::string_view json);
// For people, within 100 columns: aligned columns with short headings, token counts shortened (1.23M),
// dollars to the cent, control characters escaped, a totals line last.
std::string usage_table(const UsageReport& report);
// Every figure in full, one header line, one line per row, the totals last (keys "total"). Cells that a
// spreadsheet would take for a formula start with "'".
std::string usage_csv(const UsageReport& report);

// "2026-12-17T08:30:00Z", or with the zone's offset at that instant ("2026-12-17T09:30:00+01:00"); with
// milliseconds when there are some.
std::string zone_time_text(std::int64_t ms, const TimeZone& zone);

}  // namespace vestibar
