#include "ledger/usage_report.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>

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

constexpr UsageKey kKeys[] = {UsageKey::day, UsageKey::model, UsageKey::client, UsageKey::route, UsageKey::endpoint};

// `width` digits exactly.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t width) {
    if (at + width > text.size()) return std::nullopt;
    int n = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

// "2026-12-01": that day's midnight UTC, in ms.
std::optional<std::int64_t> date_ms(std::string_view text) {
    const auto y = digits(text, 0, 4), m = digits(text, 5, 2), d = digits(text, 8, 2);
    if (!y || !m || !d || text[4] != '-' || text[7] != '-') return std::nullopt;
    const year_month_day date{year(*y), month(static_cast<unsigned>(*m)), day(static_cast<unsigned>(*d))};
    if (!date.ok()) return std::nullopt;
    return duration_cast<milliseconds>(sys_days(date).time_since_epoch()).count();
}

// "2026-12-01T08:00:00Z", "2026-12-01t08:00:00.250+02:00".
std::optional<std::int64_t> rfc3339_ms(std::string_view text) {
    if (text.size() < 20 || (text[10] != 'T' && text[10] != 't')) return std::nullopt;
    const auto midnight = date_ms(text.substr(0, 10));
    const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (!midnight || !h || !mi || !s || text[13] != ':' || text[16] != ':') return std::nullopt;
    if (*h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    std::int64_t ms = *midnight + ((*h * 60 + *mi) * 60 + *s) * 1000LL;
    std::size_t i = 19;
    if (text[i] == '.') {
        std::size_t n = 0;
        std::int64_t fraction = 0;
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++n)
            if (n < 3) fraction = fraction * 10 + (text[i] - '0');
        if (n == 0) return std::nullopt;
        for (; n < 3; ++n) fraction *= 10;
        ms += fraction;
    }
    const auto zone = text.substr(i);
    if (zone == "Z" || zone == "z") return ms;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    const auto zh = digits(zone, 1, 2), zm = digits(zone, 4, 2);
    if (!zh || !zm || *zh > 23 || *zm > 59) return std::nullopt;
    const std::int64_t offset = (*zh * 60 + *zm) * 60 * 1000LL;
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
    if (ec != std::errc{} || end != number.data() + number.size() || n < 0 || n > 100'000 * 24) return std::nullopt;
    return now_ms - n * (unit == 'd' ? kDayMs : kHourMs);
}

Result<std::int64_t, UsageParamError> time_param(std::string_view name, std::string_view text, bool end_of_day,
                                                 std::int64_t now_ms) {
    std::optional<std::int64_t> ms;
    if (text.size() == 10) {
        ms = date_ms(text);
        if (ms && end_of_day) *ms += kDayMs;
    } else {
        ms = rfc3339_ms(text);
        if (!ms) ms = age_ms(text, now_ms);
    }
    if (!ms) return fail(UsageParamError{fmt::format("{}: expected {}, got {}", name, kTimeForms, debug_quote(text))});
    return *ms;
}

Result<std::vector<UsageKey>, UsageParamError> by_param(std::string_view text) {
    std::vector<UsageKey> keys;
    for (;;) {
        const auto comma = text.find(',');
        const auto word = text.substr(0, comma);
        const auto* key = std::find_if(std::begin(kKeys), std::end(kKeys), [&](UsageKey k) { return to_string(k) == word; });
        if (key == std::end(kKeys))
            return fail(UsageParamError{fmt::format(
                "by: expected a comma list of day, model, client, route and endpoint, got {}", debug_quote(word))});
        if (std::find(keys.begin(), keys.end(), *key) != keys.end())
            return fail(UsageParamError{fmt::format("by: {} is named twice", word)});
        keys.push_back(*key);
        if (comma == std::string_view::npos) return keys;
        text.remove_prefix(comma + 1);
    }
}

// Where figures are read from: the rows themselves, or their sums by day for whole days.
enum class Source { rows, days };

std::string key_column(UsageKey key, Source source) {
    // Whole days since the epoch: grouped as integers, written as dates afterwards.
    if (key == UsageKey::day) return source == Source::days ? "day" : fmt::format("time_ms / {}", kDayMs);
    return std::string(to_string(key));
}

std::string day_text(std::int64_t day_number) {
    const year_month_day date{sys_days(days(day_number))};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

// Per group of keys, model and whether the local route answered: what prices apply to. The bounds are ms
// for rows, day numbers for days.
std::string grouped_sql(const std::vector<UsageKey>& by, Source source) {
    std::string keys;
    for (const auto key : by) keys += key_column(key, source) + ", ";
    const bool days = source == Source::days;
    return fmt::format(
        "SELECT {0}model, route = 'local_only', {1}, sum(input_tokens), sum(cached_input_tokens),"
        " sum(cache_write_tokens), sum(output_tokens), sum(reasoning_tokens), sum(compressed_bytes)"
        " FROM {2} WHERE {3} >= ?1 AND {3} < ?2 GROUP BY {0}model, route = 'local_only'",
        keys, days ? "sum(requests)" : "count(*)", days ? "usage_by_day" : "requests", days ? "day" : "time_ms");
}

// One part of the span, read from one source.
struct SpanPart {
    Source source;
    std::int64_t from;
    std::int64_t to;
};

// Whole days from their sums; the part-days at either end from the rows. A span that ends after the newest
// row (as one ending now does) takes its last day whole: the rest of that day holds nothing yet.
std::vector<SpanPart> span_parts(std::int64_t since_ms, std::int64_t until_ms, std::int64_t newest_ms) {
    const auto first_whole = since_ms >= 0 ? (since_ms + kDayMs - 1) / kDayMs : since_ms / kDayMs;
    if (newest_ms < until_ms && newest_ms >= since_ms) until_ms = (newest_ms / kDayMs + 1) * kDayMs;
    const auto end_whole = until_ms >= 0 ? until_ms / kDayMs : (until_ms - kDayMs + 1) / kDayMs;
    if (first_whole >= end_whole) return {{Source::rows, since_ms, until_ms}};
    std::vector<SpanPart> parts;
    if (since_ms < first_whole * kDayMs) parts.push_back({Source::rows, since_ms, first_whole * kDayMs});
    parts.push_back({Source::days, first_whole, end_whole});
    if (end_whole * kDayMs < until_ms) parts.push_back({Source::rows, end_whole * kDayMs, until_ms});
    return parts;
}

std::uint64_t column_count(const Statement& s, int index) {
    const auto n = s.column_int(index);
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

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
        if (!local) f.unpriced_requests = f.requests;
        return f;
    }
    f.priced_requests = f.requests;
    const TokenCounts tokens{f.input_tokens, f.cached_input_tokens, f.cache_write_input_tokens, f.output_tokens};
    if (local) {
        f.saved_usd.local = local_savings_usd(tokens, *price);
        return f;
    }
    f.cost_usd = cost_usd(tokens, *price);
    f.saved_usd.cache = cache_savings_usd(tokens, *price);
    f.saved_usd.compression = compression_savings_usd(removed_bytes, *price);
    return f;
}

// Dollars to the millionth of a cent would be noise: six decimals.
double rounded(double usd) { return std::round(usd * 1e6) / 1e6; }

void write_figures(json::Writer& w, const UsageFigures& f) {
    w.key("requests"), w.uint(f.requests);
    w.key("input_tokens"), w.uint(f.input_tokens);
    w.key("cached_input_tokens"), w.uint(f.cached_input_tokens);
    w.key("cache_write_input_tokens"), w.uint(f.cache_write_input_tokens);
    w.key("output_tokens"), w.uint(f.output_tokens);
    w.key("reasoning_tokens"), w.uint(f.reasoning_tokens);
    w.key("cost_usd");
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

std::string money(double usd) { return fmt::format("{:.6f}", usd); }
std::string cost_text(const UsageFigures& f) { return f.priced_requests == 0 ? "" : money(f.cost_usd); }

std::vector<std::string> columns(const UsageReport& r) {
    std::vector<std::string> out;
    for (const auto key : r.query.by) out.emplace_back(to_string(key));
    for (const char* name : {"requests", "input_tokens", "cached_input_tokens", "cache_write_input_tokens",
                             "output_tokens", "reasoning_tokens", "cost_usd", "unpriced_requests", "saved_cache_usd",
                             "saved_local_usd", "saved_compression_usd"})
        out.emplace_back(name);
    return out;
}

std::vector<std::string> cells(std::vector<std::string> keys, const UsageFigures& f) {
    for (auto n : {f.requests, f.input_tokens, f.cached_input_tokens, f.cache_write_input_tokens, f.output_tokens,
                   f.reasoning_tokens})
        keys.push_back(std::to_string(n));
    keys.push_back(cost_text(f));
    keys.push_back(std::to_string(f.unpriced_requests));
    keys.push_back(money(f.saved_usd.cache));
    keys.push_back(money(f.saved_usd.local));
    keys.push_back(money(f.saved_usd.compression));
    return keys;
}

std::vector<std::vector<std::string>> all_cells(const UsageReport& r) {
    std::vector<std::vector<std::string>> out;
    for (const auto& row : r.rows) out.push_back(cells(row.keys, row.figures));
    std::vector<std::string> total_keys(r.query.by.size(), "");
    if (!total_keys.empty()) total_keys[0] = "total";
    out.push_back(cells(std::move(total_keys), r.totals));
    return out;
}

// RFC 4180: a field with a comma, quote or line break is quoted, its quotes doubled.
std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

}  // namespace

std::string_view to_string(UsageKey key) {
    static constexpr std::string_view names[] = {"day", "model", "client", "route", "endpoint"};
    return names[static_cast<int>(key)];
}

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

Result<UsageQuery, UsageParamError> usage_query(std::optional<std::string_view> since,
                                                std::optional<std::string_view> until,
                                                std::optional<std::string_view> by, std::int64_t now_ms) {
    UsageQuery query;
    query.until_ms = now_ms;
    if (until) {
        auto parsed = time_param("until", *until, true, now_ms);
        if (!parsed) return fail(std::move(parsed.error()));
        query.until_ms = *parsed;
    }
    query.since_ms = query.until_ms - kDefaultSpanMs;
    if (since) {
        auto parsed = time_param("since", *since, false, now_ms);
        if (!parsed) return fail(std::move(parsed.error()));
        query.since_ms = *parsed;
    }
    if (query.since_ms >= query.until_ms)
        return fail(UsageParamError{fmt::format("since: {} is not before until ({})", utc_time_text(query.since_ms),
                                                utc_time_text(query.until_ms))});
    if (!by) {
        query.by = {UsageKey::model};
        return query;
    }
    auto keys = by_param(*by);
    if (!keys) return fail(std::move(keys.error()));
    query.by = std::move(*keys);
    return query;
}

Result<UsageReport, std::string> read_usage(const std::filesystem::path& path, const UsageQuery& query,
                                            const PriceTable& prices) {
    auto db = LedgerDb::open_for_reading(path);
    if (!db) return fail(std::move(db.error()));
    const int n_keys = static_cast<int>(query.by.size());
    std::map<std::vector<std::string>, UsageFigures> groups;
    // One read transaction: the parts see the same moment of the file.
    if (auto error = db->exec("BEGIN")) return fail(std::move(*error));
    std::int64_t newest_ms = INT64_MAX;
    if (auto newest = Statement::prepare(*db, "SELECT max(time_ms) FROM requests");
        newest && newest->step() == SQLITE_ROW && !newest->column_text(0).empty())
        newest_ms = newest->column_int(0);
    for (const auto& part : span_parts(query.since_ms, query.until_ms, newest_ms)) {
        auto statement = Statement::prepare(*db, grouped_sql(query.by, part.source));
        if (!statement) return fail(std::move(statement.error()));
        statement->bind(1, part.from);
        statement->bind(2, part.to);
        int rc;
        while ((rc = statement->step()) == SQLITE_ROW) {
            std::vector<std::string> keys;
            for (int i = 0; i < n_keys; ++i) {
                if (query.by[i] == UsageKey::day) keys.push_back(day_text(statement->column_int(i)));
                else keys.emplace_back(statement->column_text(i));
            }
            const auto model = statement->column_text(n_keys);
            const bool local = statement->column_int(n_keys + 1) != 0;
            const auto price = prices.find(model);
            groups[std::move(keys)] += figures_of(*statement, n_keys + 2, local,
                                                  price == prices.end() ? nullptr : &price->second);
        }
        if (rc != SQLITE_DONE) return fail(db->last_error());
    }
    db->exec("COMMIT");

    UsageReport report;
    report.query = query;
    for (auto& [keys, figures] : groups) {
        report.totals += figures;
        report.rows.push_back(UsageRow{keys, figures});
    }
    return report;
}

std::string utc_time_text(std::int64_t ms) {
    const auto day_number = ms >= 0 ? ms / kDayMs : (ms - kDayMs + 1) / kDayMs;
    const auto in_day = ms - day_number * kDayMs;
    auto text = fmt::format("{}T{:02}:{:02}:{:02}", day_text(day_number), in_day / kHourMs, in_day / 60000 % 60,
                            in_day / 1000 % 60);
    if (in_day % 1000 != 0) text += fmt::format(".{:03}", in_day % 1000);
    return text + "Z";
}

std::string usage_json(const UsageReport& r) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("since"), w.string(utc_time_text(r.query.since_ms));
    w.key("until"), w.string(utc_time_text(r.query.until_ms));
    w.key("by");
    w.begin_array();
    for (const auto key : r.query.by) w.string(to_string(key));
    w.end_array();
    w.key("rows");
    w.begin_array();
    for (const auto& row : r.rows) {
        w.begin_object();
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

std::string usage_table(const UsageReport& r) {
    const auto head = columns(r);
    const auto body = all_cells(r);
    std::vector<std::size_t> width(head.size());
    for (std::size_t i = 0; i < head.size(); ++i) {
        width[i] = head[i].size();
        for (const auto& line : body) width[i] = std::max(width[i], line[i].size());
    }
    const std::size_t n_keys = r.query.by.size();
    auto line_of = [&](const std::vector<std::string>& fields) {
        std::string line;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) line += "  ";
            // Keys to the left, figures to the right.
            line += i < n_keys ? fmt::format("{:<{}}", fields[i], width[i]) : fmt::format("{:>{}}", fields[i], width[i]);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        return line + "\n";
    };
    std::string out = fmt::format("Usage from {} until {}\n", utc_time_text(r.query.since_ms),
                                  utc_time_text(r.query.until_ms));
    out += line_of(head);
    for (const auto& fields : body) out += line_of(fields);
    return out;
}

std::string usage_csv(const UsageReport& r) {
    std::string out;
    auto line_of = [&](const std::vector<std::string>& fields) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) out += ',';
            out += csv_field(fields[i]);
        }
        out += "\r\n";
    };
    line_of(columns(r));
    for (const auto& fields : all_cells(r)) line_of(fields);
    return out;
}

}  // namespace vestibar
