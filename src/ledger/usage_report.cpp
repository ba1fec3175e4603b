/*
 * Reads token usage from the ledger's SQLite file, prices it and writes it as JSON, a text table
 * or CSV. usage_query() turns request parameters into a span of UTC milliseconds, `until`
 * excluded, and a list of keys. read_usage() has span_parts() cut that span into parts, reads each
 * from the coarsest table of sums that fits or from the rows, prices what comes back and adds it
 * up by key. usage_report_from_json() rebuilds the same report from usage_json()'s text, so the
 * table and the CSV can be made from either. JSON field names, SQL column names and column orders
 * are shared between these functions and have to change together.
 */
#include "ledger/usage_report.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/quote.hpp"
#include "json/writer.hpp"
#include "ledger/ledger_file.hpp"

namespace vestibar {
namespace {

using namespace std::chrono;

constexpr std::int64_t kHourMs = 60 * 60 * 1000;
constexpr std::int64_t kDayMs = 24 * kHourMs;
constexpr std::int64_t kDefaultSpanMs = 30 * kDayMs;
constexpr std::string_view kTimeForms = "a date (2026-12-01), an RFC 3339 time (2026-12-01T08:00:00Z) or an age "
                                        "(7d, 24h)";

// The keys that key_named() can find. A new one needs an entry here and a name in to_string().
constexpr UsageKey kKeys[] = {UsageKey::day, UsageKey::model, UsageKey::client, UsageKey::route, UsageKey::endpoint};

// `width` digits exactly.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t width) {
    // Also the bounds check for the callers: once the last field of a date or time has been read,
    // the separators before it can be indexed.
    if (at + width > text.size()) return std::nullopt;
    int n = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

// "2026-12-01": days since 1970-01-01.
std::optional<std::int64_t> date_days(std::string_view text) {
    // Characters after the tenth are ignored, so a caller has to pass exactly the date, as both
    // callers do.
    if (text.size() < 10) return std::nullopt;
    const auto y = digits(text, 0, 4), m = digits(text, 5, 2), d = digits(text, 8, 2);
    if (!y || !m || !d || text[4] != '-' || text[7] != '-') return std::nullopt;
    const year_month_day date{year(*y), month(static_cast<unsigned>(*m)), day(static_cast<unsigned>(*d))};
    // Refuses dates that have the right form but do not exist, such as 2026-02-30.
    if (!date.ok()) return std::nullopt;
    return sys_days(date).time_since_epoch().count();
}

// "2026-12-01T08:00:00Z", "2026-12-01t08:00:00.250+02:00".
std::optional<std::int64_t> rfc3339_ms(std::string_view text) {
    // Twenty characters are the shortest form, seconds and a "Z", which makes text[19] readable
    // below.
    if (text.size() < 20 || (text[10] != 'T' && text[10] != 't')) return std::nullopt;
    const auto date = date_days(text.substr(0, 10));
    const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (!date || !h || !mi || !s || text[13] != ':' || text[16] != ':') return std::nullopt;
    // Second 60 is let through for leap seconds and comes to the same instant as second 0 of the
    // next minute.
    if (*h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    std::int64_t ms = *date * kDayMs + ((*h * 60 + *mi) * 60 + *s) * 1000LL;
    std::size_t i = 19;
    if (text[i] == '.') {
        std::size_t n = 0;
        std::int64_t fraction = 0;
        // Digits after the third are read but not counted, so ".2509" is 250 ms.
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++n)
            if (n < 3) fraction = fraction * 10 + (text[i] - '0');
        if (n == 0) return std::nullopt;
        // Scales a short fraction to milliseconds: ".5" is 5 with n = 1, multiplied twice to 500.
        for (; n < 3; ++n) fraction *= 10;
        ms += fraction;
    }
    const auto zone = text.substr(i);
    if (zone == "Z" || zone == "z") return ms;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    const auto zh = digits(zone, 1, 2), zm = digits(zone, 4, 2);
    if (!zh || !zm || *zh > 23 || *zm > 59) return std::nullopt;
    const std::int64_t offset = (*zh * 60 + *zm) * 60 * 1000LL;
    // A local time ahead of UTC is turned back by subtracting: 08:00:00+02:00 is 06:00:00Z.
    return zone[0] == '+' ? ms - offset : ms + offset;
}

// "7d", "24h": that long before now.
std::optional<std::int64_t> age_ms(std::string_view text, std::int64_t now_ms) {
    if (text.size() < 2) return std::nullopt;
    const char unit = text.back();
    if (unit != 'd' && unit != 'h') return std::nullopt;
    std::int64_t n = 0;
    const auto number = text.substr(0, text.size() - 1);
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    // The whole number has to be digits, not below zero and at most 2,400,000 in either unit. Even
    // as days that is about 2.1e14 ms, far inside 64 bits.
    if (ec != std::errc{} || end != number.data() + number.size() || n < 0 || n > 100'000 * 24) return std::nullopt;
    return now_ms - n * (unit == 'd' ? kDayMs : kHourMs);
}

Result<std::int64_t, UsageParamError> time_param(std::string_view name, std::string_view text, bool end_of_day,
                                                 const TimeZone& zone, std::int64_t now_ms) {
    std::optional<std::int64_t> ms;
    // Ten characters are taken as a date and nothing else; other lengths are tried as a time first
    // and then as an age.
    if (text.size() == 10) {
        // A date as `until` includes that day, so the span ends where the next day begins. Asking
        // the zone for that start, and not adding 24 hours, is right for days of 23 or 25 hours as
        // well.
        if (const auto day = date_days(text)) ms = zone.day_start_ms(*day + (end_of_day ? 1 : 0));
    } else {
        ms = rfc3339_ms(text);
        if (!ms) ms = age_ms(text, now_ms);
    }
    if (!ms) return fail(UsageParamError{fmt::format("{}: expected {}, got {}", name, kTimeForms, debug_quote(text))});
    return *ms;
}

std::optional<UsageKey> key_named(std::string_view name) {
    const auto* key =
        std::find_if(std::begin(kKeys), std::end(kKeys), [&](UsageKey k) { return to_string(k) == name; });
    return key == std::end(kKeys) ? std::nullopt : std::optional<UsageKey>(*key);
}

Result<std::vector<UsageKey>, UsageParamError> by_param(std::string_view text) {
    std::vector<UsageKey> keys;
    for (;;) {
        const auto comma = text.find(',');
        // Without a comma the length is npos and the word is the rest of the text. An empty word,
        // from "" or "day,,model", matches no key and is refused.
        const auto word = text.substr(0, comma);
        const auto key = key_named(word);
        if (!key)
            return fail(UsageParamError{fmt::format(
                "by: expected a comma list of day, model, client, route and endpoint, got {}", debug_quote(word))});
        // Keys become columns and JSON fields by name, so a repeated one would give two fields of
        // the same name in a row.
        if (std::find(keys.begin(), keys.end(), *key) != keys.end())
            return fail(UsageParamError{fmt::format("by: {} is named twice", word)});
        keys.push_back(*key);
        if (comma == std::string_view::npos) return keys;
        text.remove_prefix(comma + 1);
    }
}

// Rounds down for negative numbers too: floor_div(-90, 60) is -1 - 1 = -2. add_piece() and
// zone_time_text() count on this for times before 1970.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string day_text(std::int64_t day_number) {
    const year_month_day date{sys_days(days(day_number))};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

// Where a part is read from: a table of sums (an index into kSumTables, coarsest first) for whole periods, or
// the rows themselves.
constexpr std::size_t kRows = std::size(kSumTables);

// Per group of keys (the day aside: a part lies within one day), model and whether the local route
// answered: what prices apply to. The bounds are period numbers for sums, ms for rows.
std::string grouped_sql(const std::vector<UsageKey>& by, std::size_t source) {
    // The order of columns here is what read_usage() walks through: the keys without the day, then
    // the model, the local flag and seven sums, which figures_of() reads by position. Both queries
    // below have to keep to it.
    std::string keys;
    for (const auto key : by)
        if (key != UsageKey::day) keys += "k." + std::string(to_string(key)) + ", ";
    const auto group = fmt::format("GROUP BY {}k.model, k.route = 'local_only'", keys);
    if (source != kRows) {
        const auto& table = kSumTables[source];
        return fmt::format(
            "SELECT {0}k.model, k.route = 'local_only', sum(s.requests), sum(s.input_tokens),"
            " sum(s.cached_input_tokens), sum(s.cache_write_tokens), sum(s.output_tokens), sum(s.reasoning_tokens),"
            " sum(s.compressed_bytes) FROM {1} AS s JOIN request_keys AS k USING (key)"
            " WHERE s.{2} >= ?1 AND s.{2} < ?2 {3}",
            keys, table.name, table.period, group);
    }
    // The batches that may hold rows of [?1, ?2): those whose newest row is at or after ?1 and whose quarter begins
    // before ?2.
    const auto field = [](RowField f) { return fmt::format("json_extract(r.value, '$[{}]')", static_cast<int>(f)); };
    // A batch's id is in nanoseconds. Dividing by a quarter in ns and multiplying by one in ms
    // gives the start of its quarter, and the row's own field is added to that. The first two
    // conditions narrow the batches; the last two test the time of each row. The "- 1" keeps the
    // next quarter's batches out when ?2 lies exactly on a quarter's boundary.
    return fmt::format(
        "SELECT {0}k.model, k.route = 'local_only', count(*), sum({1}), sum({2}), sum({3}), sum({4}), sum({5}),"
        " sum({6}) FROM request_batches AS b, json_each(b.rows) AS r JOIN request_keys AS k ON k.key = {7}"
        " WHERE b.id >= ?1 * {8} AND b.id < ((?2 - 1) / {9} + 1) * {10}"
        " AND b.id / {10} * {9} + {11} >= ?1 AND b.id / {10} * {9} + {11} < ?2 {12}",
        keys, field(kRowInputTokens), field(kRowCachedInputTokens), field(kRowCacheWriteTokens),
        field(kRowOutputTokens), field(kRowReasoningTokens), field(kRowCompressedBytes), field(kRowKey), kNsPerMs,
        kQuarterMs, kQuarterMs * kNsPerMs, field(kRowMsInQuarter), group);
}

// One part of the span, read from one source, and the local day it lies in when grouped by day.
struct SpanPart {
    std::size_t source;
    // Period numbers of the source's table, or ms when the source is kRows; `to` is excluded in
    // both cases.
    std::int64_t from;
    std::int64_t to;
    std::int64_t day = 0;
};

// [from, to) from the coarsest sums that fit: whole hours, then whole quarters at either end, then the rows
// at the very ends. With nothing in the ledger at or after `to` (a span ending now), the period that holds
// `to` is read whole: the rest of it holds nothing.
void add_piece(std::vector<SpanPart>& parts, std::int64_t from, std::int64_t to, std::int64_t day,
               bool nothing_after, std::size_t source = 0) {
    if (from >= to) return;
    if (source == kRows) {
        parts.push_back({kRows, from, to, day});
        return;
    }
    const auto unit = kSumTables[source].period_ms;
    // Rounds `from` up and `to` down to whole periods. With hours, 10:20 to 13:40 gives first = 11
    // and end = 13: hours 11 and 12 come from the sums, while 10:20-11:00 and 13:00-13:40 go on to
    // the next finer source.
    const auto first = floor_div(from + unit - 1, unit);
    auto end = floor_div(to, unit);
    // The period holding `to` may be read whole only if it begins at or after `from`, hence end >=
    // first. From 13:10 to 13:40, first is 14 and end is 13: hour 13 also covers time before the
    // span and is left to finer sources.
    const bool last_whole = nothing_after && end * unit < to && end >= first;
    if (last_whole) ++end;
    // No whole period fits, so the same range is tried one source finer; at kRows the recursion
    // ends.
    if (first >= end) {
        add_piece(parts, from, to, day, nothing_after, source + 1);
        return;
    }
    // Passes false because this piece stops at a period's boundary with the rest of the span
    // behind it, so its last period must not be widened.
    add_piece(parts, from, first * unit, day, false, source + 1);
    parts.push_back({source, first, end, day});
    // A last period read whole already covers this end; reading it again would count its requests
    // twice.
    if (!last_whole) add_piece(parts, end * unit, to, day, nothing_after, source + 1);
}

// What the file holds: nothing before `from_ms` or from `to_ms` on (rows or sums), and no row after
// `newest_ms`.
struct Held {
    std::int64_t from_ms = 0;
    std::int64_t to_ms = 0;
    std::int64_t newest_ms = 0;
};

// Rows are deleted from the old end only, so sums outlast rows only there. A batch's key is at or after its newest
// row, and its rows lie within its key's quarter.
Result<Held, std::string> held(const LedgerDb& db) {
    const auto& hours = kSumTables[0];
    auto extent = Statement::prepare(
        db, fmt::format("SELECT (SELECT min(id) FROM request_batches), (SELECT max(id) FROM request_batches),"
                        " (SELECT min({1}) FROM {0}), (SELECT max({1}) FROM {0})",
                        hours.name, hours.period));
    if (!extent) return fail(std::move(extent.error()));
    if (extent->step() != SQLITE_ROW) return fail(db.last_error());
    // The zeros give span_parts() an `until` of at most 0 and a `from` of at least 0, so it
    // returns no parts.
    if (extent->column_text(1).empty()) return Held{};  // no rows: nor sums
    Held h;
    // The id is at or after the newest row, so this may be a little late but not too early, which
    // is what the test for nothing after a part needs.
    h.newest_ms = extent->column_int(1) / kNsPerMs;
    const auto oldest_quarter = extent->column_int(0) / (kQuarterMs * kNsPerMs);
    h.from_ms = std::min(oldest_quarter * kQuarterMs, extent->column_int(2) * hours.period_ms);
    // An exclusive end: one past the newest row, or the end of the last summed hour, whichever is
    // later.
    h.to_ms = std::max(h.newest_ms + 1, (extent->column_int(3) + 1) * hours.period_ms);
    return h;
}

// The part of the span the file holds anything in, in parts; grouped by day, cut first at the zone's
// midnights, so that each part lies in one local day.
std::vector<SpanPart> span_parts(const UsageQuery& q, const Held& held) {
    std::vector<SpanPart> parts;
    const bool by_day = std::find(q.by.begin(), q.by.end(), UsageKey::day) != q.by.end();
    // Clipping to what the file holds keeps a span of many years from being cut into days that
    // hold nothing.
    const auto until = std::min(q.until_ms, held.to_ms);
    for (auto from = std::max(q.since_ms, held.from_ms); from < until;) {
        auto to = until;
        std::int64_t day = 0;
        if (by_day) {
            day = q.zone.local_day(from);
            // When a clock change turns midnight back, the next day's start can lie at or before
            // `from`. Moving on by at least 1 ms keeps the loop advancing.
            to = std::min(to, std::max(q.zone.day_start_ms(day + 1), from + 1));
        }
        add_piece(parts, from, to, day, held.newest_ms < to);
        from = to;
    }
    return parts;
}

// A negative value counts as zero; a plain cast would turn it into a huge number.
std::uint64_t column_count(const Statement& s, int index) {
    const auto n = s.column_int(index);
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// Reads seven columns from `first` on, in grouped_sql()'s order. `price` is null when the model
// has none in the table.
UsageFigures figures_of(const Statement& s, int first, bool local, const ModelPrice* price) {
    UsageFigures f;
    f.requests = column_count(s, first);
    f.input_tokens = column_count(s, first + 1);
    f.cached_input_tokens = column_count(s, first + 2);
    f.cache_write_input_tokens = column_count(s, first + 3);
    f.output_tokens = column_count(s, first + 4);
    f.reasoning_tokens = column_count(s, first + 5);
    const auto removed_bytes = column_count(s, first + 6);
    if (!price) {
        // A local answer without a price is left out of the count, which is for requests whose
        // cost is missing from the total.
        if (!local) f.unpriced_requests = f.requests;
        return f;
    }
    // Local answers count as priced too, so a group of nothing else shows a cost of 0 and not an
    // unknown one.
    f.priced_requests = f.requests;
    const TokenCounts tokens{f.input_tokens, f.cached_input_tokens, f.cache_write_input_tokens, f.output_tokens};
    // A local answer is valued by what it saved and has no cost, so it must leave before the
    // upstream figures are worked out.
    if (local) {
        f.saved_usd.local = local_savings_usd(tokens, *price);
        return f;
    }
    f.cost_usd = cost_usd(tokens, *price);
    f.saved_usd.cache = cache_savings_usd(tokens, *price);
    f.saved_usd.compression = compression_savings_usd(removed_bytes, *price);
    return f;
}

// Dollars to the millionth of a cent would be noise: six decimals, as whole millionths. Whether read from
// the file or from the service's JSON, the same dollars come to the same millionths.
std::int64_t micro_usd(double usd) { return std::llround(usd * 1e6); }
double rounded(double usd) { return static_cast<double>(micro_usd(usd)) / 1e6; }

void write_figures(json::Writer& w, const UsageFigures& f) {
    w.key("requests"), w.uint(f.requests);
    w.key("input_tokens"), w.uint(f.input_tokens);
    w.key("cached_input_tokens"), w.uint(f.cached_input_tokens);
    w.key("cache_write_input_tokens"), w.uint(f.cache_write_input_tokens);
    w.key("output_tokens"), w.uint(f.output_tokens);
    w.key("reasoning_tokens"), w.uint(f.reasoning_tokens);
    w.key("cost_usd");
    // Null says that no price applied, which a cost of 0 would hide. figures_from_json() reads the
    // difference back.
    if (f.priced_requests == 0) w.null();
    else w.f64(rounded(f.cost_usd));
    w.key("unpriced_requests"), w.uint(f.unpriced_requests);
    w.key("saved_usd");
    w.begin_object();
    w.key("cache"), w.f64(rounded(f.saved_usd.cache));
    w.key("local"), w.f64(rounded(f.saved_usd.local));
    w.key("compression"), w.f64(rounded(f.saved_usd.compression));
    w.end_object();
}

Result<UsageFigures, std::string> figures_from_json(const boost::json::object& o) {
    UsageFigures f;
    // False when the field is missing or does not convert exactly, as with a negative number or a
    // fraction, so that one bad figure fails the row.
    const auto count = [&](std::string_view name, std::uint64_t& out) {
        const auto* v = o.if_contains(name);
        boost::system::error_code ec;
        if (v) out = v->to_number<std::uint64_t>(ec);
        return v && !ec;
    };
    // Takes whole numbers as well, since JSON may hold 0 where a dollar amount is meant. A null
    // pointer counts as missing, which lets the lookups below pass their result straight in.
    const auto usd = [](const boost::json::value* v, double& out) {
        boost::system::error_code ec;
        if (v) out = v->to_number<double>(ec);
        return v && !ec;
    };
    const auto* saved = o.if_contains("saved_usd");
    const auto* saved_object = saved ? saved->if_object() : nullptr;
    const auto* cost = o.if_contains("cost_usd");
    // The cost has to be present but may be null; the other figures have to be numbers.
    if (!count("requests", f.requests) || !count("input_tokens", f.input_tokens) ||
        !count("cached_input_tokens", f.cached_input_tokens) ||
        !count("cache_write_input_tokens", f.cache_write_input_tokens) || !count("output_tokens", f.output_tokens) ||
        !count("reasoning_tokens", f.reasoning_tokens) || !count("unpriced_requests", f.unpriced_requests) || !cost ||
        (!cost->is_null() && !usd(cost, f.cost_usd)) || !saved_object ||
        !usd(saved_object->if_contains("cache"), f.saved_usd.cache) ||
        !usd(saved_object->if_contains("local"), f.saved_usd.local) ||
        !usd(saved_object->if_contains("compression"), f.saved_usd.compression))
        return fail(std::string("a row lacks a figure"));
    // Only whether there were any is written: what the cost's null stands for.
    if (!cost->is_null())
        f.priced_requests = std::max<std::uint64_t>(1, f.requests - std::min(f.requests, f.unpriced_requests));
    return f;
}

// "12.345678": whole millionths as dollars.
std::string full_usd(double usd) {
    const auto micros = micro_usd(usd);
    // The sign is written apart because the whole dollars may be zero: -0.5 is -500,000
    // millionths, and -500,000 / 1,000,000 would lose it. The result is "-0.500000".
    const auto whole = std::abs(micros);
    return fmt::format("{}{}.{:06}", micros < 0 ? "-" : "", whole / 1'000'000, whole % 1'000'000);
}

// "12.35": to the cent, from the millionths (half a cent up).
std::string cents_usd(double usd) {
    const auto micros = micro_usd(usd);
    // Rounds the amount without its sign, so halves go away from zero: 12,345,678 + 5,000 over
    // 10,000 is 1235, "12.35", and -0.005 becomes "-0.01".
    const auto cents = (std::abs(micros) + 5'000) / 10'000;
    return fmt::format("{}{}.{:02}", micros < 0 ? "-" : "", cents / 100, cents % 100);
}

// "950", "1.23k", "45.6M", "789G": three figures at most, for a narrow column.
std::string short_count(std::uint64_t n) {
    if (n < 1000) return std::to_string(n);
    constexpr const char* units[] = {"k", "M", "G", "T", "P", "E"};
    double value = static_cast<double>(n);
    std::size_t unit = 0;
    // Divides by 1000 until the value rounds to three digits or the units run out: 45,600,000 goes
    // to 45,600 and then to 45.6 with unit "M".
    for (value /= 1000; unit + 1 < std::size(units); value /= 1000, ++unit) {
        // 999.95k is shown as 1.00M, not as "1000k".
        if (value < 999.5) break;
    }
    // The limits lie where rounding would add a digit: 9.996 with two decimals would print as
    // "10.00", so it gets one and prints as "10.0".
    const int decimals = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
    return fmt::format("{:.{}f}{}", value, decimals, units[unit]);
}

std::vector<std::string> key_cells(const UsageReport& r, std::vector<std::string> keys) {
    // An empty list marks the totals line: "total" goes under the first key and blanks under the
    // others, so that its figures line up with the rows'. Without keys there is no cell to label.
    if (keys.empty() && !r.query.by.empty()) {
        keys.assign(r.query.by.size(), "");
        keys[0] = "total";
    }
    return keys;
}

std::vector<std::string> csv_columns(const UsageReport& r) {
    std::vector<std::string> out;
    for (const auto key : r.query.by) out.emplace_back(to_string(key));
    for (const char* name : {"requests", "input_tokens", "cached_input_tokens", "cache_write_input_tokens",
                             "output_tokens", "reasoning_tokens", "cost_usd", "unpriced_requests", "saved_cache_usd",
                             "saved_local_usd", "saved_compression_usd"})
        out.emplace_back(name);
    return out;
}

// Appends in the order of csv_columns(); a column added to one has to be added to the other.
std::vector<std::string> csv_cells(std::vector<std::string> cells, const UsageFigures& f) {
    for (auto n : {f.requests, f.input_tokens, f.cached_input_tokens, f.cache_write_input_tokens, f.output_tokens,
                   f.reasoning_tokens})
        cells.push_back(std::to_string(n));
    // An empty field stands for the JSON's null: no request in the group had a price.
    cells.push_back(f.priced_requests == 0 ? "" : full_usd(f.cost_usd));
    cells.push_back(std::to_string(f.unpriced_requests));
    cells.push_back(full_usd(f.saved_usd.cache));
    cells.push_back(full_usd(f.saved_usd.local));
    cells.push_back(full_usd(f.saved_usd.compression));
    return cells;
}

// The table's figures: fewer than the CSV's, so that a row fits 100 columns. The cost carries a "*" when
// requests of models without a price are not in it.
constexpr const char* kTableColumns[] = {"requests", "input", "cached", "cache-w", "output", "cost $", "saved $"};

// Appends in the order of kTableColumns. With no priced request and some unpriced ones the cost
// reads "-*".
std::vector<std::string> table_cells(std::vector<std::string> cells, const UsageFigures& f) {
    cells.push_back(std::to_string(f.requests));
    for (auto n : {f.input_tokens, f.cached_input_tokens, f.cache_write_input_tokens, f.output_tokens})
        cells.push_back(short_count(n));
    std::string cost = f.priced_requests == 0 ? "-" : cents_usd(f.cost_usd);
    if (f.unpriced_requests > 0) cost += '*';
    cells.push_back(std::move(cost));
    const auto& s = f.saved_usd;
    // The three savings are rounded before they are added because a report from JSON carries them
    // already rounded; this way both give the same sum.
    cells.push_back(cents_usd(rounded(s.cache) + rounded(s.local) + rounded(s.compression)));
    return cells;
}

// RFC 4180: a field with a comma, quote or line break is quoted, its quotes doubled. One that starts like a
// formula gets a "'" first, which spreadsheets read as "text follows".
std::string csv_field(std::string_view text) {
    std::string field;
    // Goes in before the test for quoting, so that "=1,2" becomes "'=1,2" inside the quotes.
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) field = "'";
    field += text;
    // A field without special characters is returned as it is; a"b comes out as "a""b".
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string out = "\"";
    for (const char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

// Characters as a terminal shows them, near enough: every UTF-8 sequence one column.
std::size_t columns_of(std::string_view text) {
    // Counts the bytes that begin a character, skipping UTF-8 continuation bytes (10xxxxxx): "é"
    // is two bytes and one column.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The first `width` columns of `text`, its last one "…" when it is cut.
std::string fitted(const std::string& text, std::size_t width) {
    if (columns_of(text) <= width) return text;
    std::size_t kept = 0, at = 0;
    for (; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
        // Needs a width of at least 1, as width - 1 is unsigned. The test is made at a character's
        // first byte, so the cut cannot split one: "claude" in 4 columns stops after three
        // characters and gives "cla…".
        if (kept == width - 1) break;
        ++kept;
    }
    return text.substr(0, at) + "…";
}

std::string span_text(const UsageReport& r) {
    return fmt::format("Usage from {} until {} ({})", zone_time_text(r.query.since_ms, r.query.zone),
                       zone_time_text(r.query.until_ms, r.query.zone), r.query.zone.name());
}

constexpr std::size_t kTableWidth = 100;
constexpr std::size_t kNarrowestKey = 10;

}  // namespace

std::string_view to_string(UsageKey key) {
    // Indexed by the enum's value, so the names must stand in its order. They are also column
    // names in grouped_sql(), fields in the JSON and headings in the table and the CSV, so
    // renaming one changes all of these.
    static constexpr std::string_view names[] = {"day", "model", "client", "route", "endpoint"};
    return names[static_cast<int>(key)];
}

// Adds up both the groups and the totals; a figure left out here would be lost whenever two
// results are merged.
UsageFigures& UsageFigures::operator+=(const UsageFigures& o) {
    requests += o.requests;
    input_tokens += o.input_tokens;
    cached_input_tokens += o.cached_input_tokens;
    cache_write_input_tokens += o.cache_write_input_tokens;
    output_tokens += o.output_tokens;
    reasoning_tokens += o.reasoning_tokens;
    priced_requests += o.priced_requests;
    unpriced_requests += o.unpriced_requests;
    cost_usd += o.cost_usd;
    saved_usd += o.saved_usd;
    return *this;
}

Result<UsageQuery, UsageParamError> usage_query(const UsageParams& params, std::int64_t now_ms) {
    UsageQuery query;
    // The zone comes first, because the dates in `until` and `since` are read in it.
    if (params.tz) {
        auto zone = TimeZone::named(*params.tz);
        if (!zone) return fail(UsageParamError{"tz: " + zone.error()});
        query.zone = std::move(*zone);
    }
    query.until_ms = now_ms;
    if (params.until) {
        auto parsed = time_param("until", *params.until, true, query.zone, now_ms);
        if (!parsed) return fail(std::move(parsed.error()));
        query.until_ms = *parsed;
    }
    // Counted back from `until` and not from now, so a past `until` alone still gives 30 days.
    query.since_ms = query.until_ms - kDefaultSpanMs;
    if (params.since) {
        auto parsed = time_param("since", *params.since, false, query.zone, now_ms);
        if (!parsed) return fail(std::move(parsed.error()));
        query.since_ms = *parsed;
    }
    // Equal bounds are refused too, since the span would be empty.
    if (query.since_ms >= query.until_ms)
        return fail(UsageParamError{fmt::format("since: {} is not before until ({})",
                                                zone_time_text(query.since_ms, query.zone),
                                                zone_time_text(query.until_ms, query.zone))});
    if (!params.by) {
        query.by = {UsageKey::model};
        return query;
    }
    auto keys = by_param(*params.by);
    if (!keys) return fail(std::move(keys.error()));
    query.by = std::move(*keys);
    return query;
}

Result<UsageReport, std::string> read_usage(const std::filesystem::path& path, const UsageQuery& query,
                                            const PriceTable& prices) {
    auto db = LedgerDb::open_for_reading(path);
    if (!db) return fail(std::move(db.error()));
    // Sorted by the keys' texts in the order asked for, which becomes the order of the rows; days
    // are written year first, so they sort by time. Results from different parts with the same
    // keys meet in one entry.
    std::map<std::vector<std::string>, UsageFigures> groups;
    // One read transaction: the parts see the same moment of the file.
    if (auto error = db->exec("BEGIN")) return fail(std::move(*error));
    auto in_file = held(*db);
    if (!in_file) return fail(std::move(in_file.error()));
    std::vector<Statement> statements;
    // One statement for each table of sums and, at index kRows, one for the rows, so that
    // part.source picks its statement directly.
    for (std::size_t source = 0; source <= kRows; ++source) {
        auto statement = Statement::prepare(*db, grouped_sql(query.by, source));
        if (!statement) return fail(std::move(statement.error()));
        statements.push_back(std::move(*statement));
    }
    for (const auto& part : span_parts(query, *in_file)) {
        auto& statement = statements[part.source];
        statement.bind(1, part.from);
        statement.bind(2, part.to);
        int rc;
        while ((rc = statement.step()) == SQLITE_ROW) {
            std::vector<std::string> keys;
            int column = 0;
            for (const auto key : query.by) {
                // The query returns no day, as the whole part lies in one. The other keys take the
                // next column, so `column` ends at the model.
                if (key == UsageKey::day) keys.push_back(day_text(part.day));
                else keys.emplace_back(statement.column_text(column++));
            }
            const auto model = statement.column_text(column);
            const bool local = statement.column_int(column + 1) != 0;
            const auto price = prices.find(model);
            // Prices are applied before adding, because one group may hold models with different
            // prices.
            groups[std::move(keys)] += figures_of(statement, column + 2, local,
                                                  price == prices.end() ? nullptr : &price->second);
        }
        if (rc != SQLITE_DONE) {
            // Taken before reset(), as a later SQLite call may replace the message.
            auto error = db->last_error();
            statement.reset();
            return fail(std::move(error));
        }
        // SQLite refuses new bindings on a statement that has been stepped and not reset, and the
        // next part may use the same one.
        statement.reset();
    }
    db->exec("COMMIT");

    UsageReport report;
    report.query = query;
    for (auto& [keys, figures] : groups) {
        // The totals are the sum of the groups, so they cover exactly what the rows show.
        report.totals += figures;
        report.rows.push_back(UsageRow{keys, figures});
    }
    return report;
}

std::string zone_time_text(std::int64_t ms, const TimeZone& zone) {
    const auto offset = zone.offset_ms(ms);
    const auto local = ms + offset;
    // With ms = 0 and an offset of -5 h, local is -18,000,000: the day is -1 and 68,400,000 ms
    // remain, which prints as 1969-12-31T19:00:00-05:00. Rounding down keeps the time of day from
    // going negative.
    const auto day_number = floor_div(local, kDayMs);
    const auto in_day = local - day_number * kDayMs;
    auto text = fmt::format("{}T{:02}:{:02}:{:02}", day_text(day_number), in_day / kHourMs, in_day / 60000 % 60,
                            in_day / 1000 % 60);
    // Milliseconds appear only when there are some, in a form that rfc3339_ms() reads back.
    if (in_day % 1000 != 0) text += fmt::format(".{:03}", in_day % 1000);
    if (offset == 0) return text + "Z";
    const auto minutes = std::abs(offset) / 60000;
    return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string usage_json(const UsageReport& r) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("since"), w.string(zone_time_text(r.query.since_ms, r.query.zone));
    w.key("until"), w.string(zone_time_text(r.query.until_ms, r.query.zone));
    w.key("tz"), w.string(r.query.zone.name());
    w.key("by");
    w.begin_array();
    for (const auto key : r.query.by) w.string(to_string(key));
    w.end_array();
    w.key("rows");
    w.begin_array();
    for (const auto& row : r.rows) {
        w.begin_object();
        // The keys share one object with the figures, each under its own name;
        // usage_report_from_json() looks them up by these names.
        for (std::size_t i = 0; i < row.keys.size(); ++i) w.key(to_string(r.query.by[i])), w.string(row.keys[i]);
        write_figures(w, row.figures);
        w.end_object();
    }
    w.end_array();
    w.key("totals");
    w.begin_object();
    write_figures(w, r.totals);
    w.end_object();
    w.end_object();
    return out;
}

Result<UsageReport, std::string> usage_report_from_json(std::string_view text) {
    boost::system::error_code ec;
    // This form of parse() reports bad syntax through ec and does not throw; the two cases, bad
    // text and a top level that is no object, end in the same error.
    const auto value = boost::json::parse(text, ec);
    const auto* top = ec ? nullptr : value.if_object();
    if (!top) return fail(std::string("not a JSON object"));
    const auto string_at = [&](std::string_view name) -> std::optional<std::string_view> {
        const auto* v = top->if_contains(name);
        if (!v || !v->is_string()) return std::nullopt;
        return std::string_view(v->get_string());
    };
    UsageReport report;
    const auto since = string_at("since"), until = string_at("until"), tz = string_at("tz");
    const auto since_ms = since ? rfc3339_ms(*since) : std::nullopt;
    const auto until_ms = until ? rfc3339_ms(*until) : std::nullopt;
    if (!since_ms || !until_ms || !tz) return fail(std::string("its span is missing"));
    report.query.since_ms = *since_ms;
    report.query.until_ms = *until_ms;
    // The text carries just the zone's name, so its rules are loaded from this machine and a name
    // unknown here fails the report.
    auto zone = TimeZone::named(*tz);
    if (!zone) return fail(std::move(zone.error()));
    report.query.zone = std::move(*zone);
    const auto* by = top->if_contains("by");
    if (!by || !by->is_array()) return fail(std::string("its keys are missing"));
    for (const auto& name : by->get_array()) {
        const auto key = name.is_string() ? key_named(name.get_string()) : std::nullopt;
        if (!key) return fail(std::string("it names an unknown key"));
        // Read before the rows, because this list decides which keys a row must have and in what
        // order they are stored.
        report.query.by.push_back(*key);
    }
    const auto* rows = top->if_contains("rows");
    const auto* totals = top->if_contains("totals");
    if (!rows || !rows->is_array() || !totals || !totals->is_object()) return fail(std::string("its rows are missing"));
    for (const auto& row : rows->get_array()) {
        const auto* o = row.if_object();
        if (!o) return fail(std::string("a row is not an object"));
        UsageRow out;
        for (const auto key : report.query.by) {
            const auto* k = o->if_contains(to_string(key));
            if (!k || !k->is_string()) return fail(fmt::format("a row lacks its {}", to_string(key)));
            out.keys.emplace_back(k->get_string());
        }
        auto figures = figures_from_json(*o);
        if (!figures) return fail(std::move(figures.error()));
        out.figures = *figures;
        report.rows.push_back(std::move(out));
    }
    // The totals are taken as written and not added up again from the rows.
    auto sums = figures_from_json(totals->get_object());
    if (!sums) return fail(std::move(sums.error()));
    report.totals = *sums;
    return report;
}

std::string usage_table(const UsageReport& r) {
    std::vector<std::string> head;
    for (const auto key : r.query.by) head.emplace_back(to_string(key));
    head.insert(head.end(), std::begin(kTableColumns), std::end(kTableColumns));
    std::vector<std::vector<std::string>> body;
    // Keys hold text sent by clients, where a control character could move the cursor or break the
    // line. Escaping comes before the widths are measured, as it makes the text longer.
    const auto escaped = [](std::vector<std::string> keys) {
        for (auto& k : keys) k = escape_controls(k);
        return keys;
    };
    for (const auto& row : r.rows) body.push_back(table_cells(escaped(row.keys), row.figures));
    // The totals are the last line of the body, so they count towards the widths like the rows.
    body.push_back(table_cells(key_cells(r, {}), r.totals));

    const std::size_t n_keys = r.query.by.size();
    std::vector<std::size_t> width(head.size());
    for (std::size_t i = 0; i < head.size(); ++i) {
        width[i] = columns_of(head[i]);
        for (const auto& line : body) width[i] = std::max(width[i], columns_of(line[i]));
    }
    // Too wide: the widest key column gives up a column at a time, down to kNarrowestKey.
    std::size_t total = 2 * (head.size() - 1);
    for (const auto w : width) total += w;
    while (total > kTableWidth) {
        // Only key columns are searched, so figures are not shortened, and a table with wide
        // figures may still pass kTableWidth. Without keys the range is empty and max_element
        // returns its end, which must be tested before it is read.
        const auto widest = std::max_element(width.begin(), width.begin() + static_cast<std::ptrdiff_t>(n_keys));
        if (widest == width.begin() + static_cast<std::ptrdiff_t>(n_keys) || *widest <= kNarrowestKey) break;
        --*widest;
        --total;
    }
    auto line_of = [&](const std::vector<std::string>& fields) {
        std::string line;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) line += "  ";
            const auto cell = fitted(fields[i], width[i]);
            // Padding is counted in columns, not bytes, so that names with accents stay aligned.
            const std::string pad(width[i] - columns_of(cell), ' ');
            // Keys to the left, figures to the right.
            line += i < n_keys ? cell + pad : pad + cell;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        return line + "\n";
    };
    std::string out = span_text(r) + "\n";
    out += line_of(head);
    for (const auto& fields : body) out += line_of(fields);
    if (r.totals.unpriced_requests > 0)
        out += fmt::format("* {} requests of models without a price are not in the cost\n", r.totals.unpriced_requests);
    return out;
}

std::string usage_csv(const UsageReport& r) {
    std::string out;
    // Passes each field through csv_field(), headings and figures included, and ends the line with
    // the CRLF that RFC 4180 asks for.
    auto line_of = [&](const std::vector<std::string>& fields) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) out += ',';
            out += csv_field(fields[i]);
        }
        out += "\r\n";
    };
    line_of(csv_columns(r));
    for (const auto& row : r.rows) line_of(csv_cells(row.keys, row.figures));
    // The totals stand as an ordinary last record, "total" under the first key, so a reader that
    // adds up a column has to leave it out.
    line_of(csv_cells(key_cells(r, {}), r.totals));
    return out;
}

}  // namespace vestibar
