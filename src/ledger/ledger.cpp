#include "ledger/ledger.hpp"

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "ledger/cost.hpp"
#include "ledger/ledger_file.hpp"
#include "log/logging.hpp"

namespace vestibar {

using SteadyClock = std::chrono::steady_clock;

// The writer thread's connection and its statements.
struct LedgerWriter {
    LedgerDb db;
    Statement insert;
    Statement insert_many;  // kRowsPerInsert rows at once
    Statement add_to_day;
    Statement prune;
    Statement prune_days;
};

namespace {

constexpr auto kRetentionEvery = std::chrono::hours(24);
constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;
constexpr std::size_t kMaxCostModels = 1000;

constexpr std::string_view kInsertInto =
    "INSERT INTO requests (time_ms, endpoint, route, model, client, status, input_tokens, cached_input_tokens,"
    " cache_write_tokens, output_tokens, reasoning_tokens, own_us, upstream_us, local_fallback, compressed_bytes)"
    " VALUES ";
constexpr std::string_view kRowValues = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr int kRowParameters = 15;
// A busy batch is written this many rows per statement: each run of a statement has a cost of its own
// (beginning, opening the table and its index, ending), which one row at a time would pay per row.
constexpr std::size_t kRowsPerInsert = 16;

std::string insert_sql(std::size_t rows) {
    std::string sql(kInsertInto);
    for (std::size_t i = 0; i < rows; ++i) {
        if (i > 0) sql += ", ";
        sql += kRowValues;
    }
    return sql;
}

// A batch's rows of one day and key, added to that day's sums at once.
constexpr const char* kAddToDay =
    "INSERT INTO usage_by_day (day, endpoint, route, model, client, requests, input_tokens, cached_input_tokens,"
    " cache_write_tokens, output_tokens, reasoning_tokens, compressed_bytes)"
    " VALUES (?1 / 86400000, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?15)"
    " ON CONFLICT DO UPDATE SET requests = requests + excluded.requests,"
    " input_tokens = input_tokens + excluded.input_tokens,"
    " cached_input_tokens = cached_input_tokens + excluded.cached_input_tokens,"
    " cache_write_tokens = cache_write_tokens + excluded.cache_write_tokens,"
    " output_tokens = output_tokens + excluded.output_tokens,"
    " reasoning_tokens = reasoning_tokens + excluded.reasoning_tokens,"
    " compressed_bytes = compressed_bytes + excluded.compressed_bytes";
static_assert(kDayMs == 86400000);

std::int64_t as_int(std::uint64_t n) {
    return n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// The parameters of a row and of a day's sums share their numbers, from `first` + 1 on: the key (1 to 5), the
// counts (7 to 11, and 15), and the row's own values (6, 12 to 14).
void bind_key(Statement& s, const LedgerRow& row, int first = 0) {
    s.bind(first + 1, row.time_ms);
    s.bind(first + 2, std::string_view(row.endpoint));
    s.bind(first + 3, std::string_view(row.route));
    s.bind(first + 4, std::string_view(row.model));
    s.bind(first + 5, std::string_view(row.client));
}

void bind_counts(Statement& s, const LedgerRow& row, int first = 0) {
    s.bind(first + 7, as_int(row.input_tokens));
    s.bind(first + 8, as_int(row.cached_input_tokens));
    s.bind(first + 9, as_int(row.cache_write_tokens));
    s.bind(first + 10, as_int(row.output_tokens));
    s.bind(first + 11, as_int(row.reasoning_tokens));
    s.bind(first + 15, as_int(row.compressed_bytes));
}

// The row's values as parameters `first` + 1 to `first` + 15 of an insert.
void bind_row(Statement& s, const LedgerRow& row, int first = 0) {
    bind_key(s, row, first);
    s.bind(first + 6, static_cast<std::int64_t>(row.status));
    bind_counts(s, row, first);
    s.bind(first + 12, row.own_us);
    if (row.upstream_us) s.bind(first + 13, *row.upstream_us);
    else s.bind_null(first + 13);
    s.bind(first + 14, std::int64_t{row.local_fallback ? 1 : 0});
}

// The sums of a batch's rows that share a day and a key: the first such row, carrying the sums, and their
// number. A batch holds a few keys, so the day table sees one change per key instead of one per row.
struct DaySum {
    LedgerRow sum;
    std::int64_t requests = 0;
};

std::vector<DaySum> day_sums(const std::vector<LedgerRow>& rows) {
    std::vector<DaySum> sums;
    for (const auto& row : rows) {
        const auto day = row.time_ms / kDayMs;
        auto same = std::find_if(sums.begin(), sums.end(), [&](const DaySum& d) {
            const auto& k = d.sum;
            return k.time_ms / kDayMs == day && k.model == row.model && k.route == row.route &&
                   k.endpoint == row.endpoint && k.client == row.client;
        });
        if (same == sums.end()) {
            sums.push_back({row, 1});
            continue;
        }
        auto& s = same->sum;
        s.input_tokens = add_saturating(s.input_tokens, row.input_tokens);
        s.cached_input_tokens = add_saturating(s.cached_input_tokens, row.cached_input_tokens);
        s.cache_write_tokens = add_saturating(s.cache_write_tokens, row.cache_write_tokens);
        s.output_tokens = add_saturating(s.output_tokens, row.output_tokens);
        s.reasoning_tokens = add_saturating(s.reasoning_tokens, row.reasoning_tokens);
        s.compressed_bytes = add_saturating(s.compressed_bytes, row.compressed_bytes);
        ++same->requests;
    }
    return sums;
}

// Runs a statement bound by the caller; the error text when it fails.
std::optional<std::string> run(LedgerWriter& w, Statement& statement) {
    const int rc = statement.step();
    statement.reset();
    if (rc == SQLITE_DONE) return std::nullopt;
    return w.db.last_error();
}

// The rows in one transaction, all or none; the error text when none.
std::optional<std::string> write_batch(LedgerWriter& w, const std::vector<LedgerRow>& rows) {
    if (auto error = w.db.exec("BEGIN IMMEDIATE")) return error;
    std::optional<std::string> error;
    std::size_t next = 0;
    for (; !error && rows.size() - next >= kRowsPerInsert; next += kRowsPerInsert) {
        for (std::size_t i = 0; i < kRowsPerInsert; ++i)
            bind_row(w.insert_many, rows[next + i], static_cast<int>(i) * kRowParameters);
        error = run(w, w.insert_many);
    }
    for (; !error && next < rows.size(); ++next) {
        bind_row(w.insert, rows[next]);
        error = run(w, w.insert);
    }
    if (!error) {
        for (const auto& day : day_sums(rows)) {
            bind_key(w.add_to_day, day.sum);
            w.add_to_day.bind(6, day.requests);
            bind_counts(w.add_to_day, day.sum);
            if ((error = run(w, w.add_to_day))) break;
        }
    }
    if (!error) error = w.db.exec("COMMIT");
    if (error) w.db.exec("ROLLBACK");
    return error;
}

std::optional<std::string> prune(LedgerWriter& w, std::uint64_t retain_days) {
    const auto kept_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(retain_days, 100'000)) * kDayMs;
    const auto cutoff = now_ms() - kept_ms;
    // A day's sums go with the last of its rows: the day that holds the cutoff is kept whole.
    w.prune.bind(1, cutoff);
    w.prune_days.bind(1, cutoff / kDayMs);
    for (Statement* statement : {&w.prune, &w.prune_days}) {
        const int rc = statement->step();
        statement->reset();
        if (rc != SQLITE_DONE) return w.db.last_error();
    }
    return std::nullopt;
}

Result<LedgerWriter, std::string> open_writer(const std::filesystem::path& path) {
    auto db = LedgerDb::open_for_writing(path);
    if (!db) return fail(std::move(db.error()));
    auto insert = Statement::prepare(*db, insert_sql(1));
    if (!insert) return fail(std::move(insert.error()));
    auto insert_many = Statement::prepare(*db, insert_sql(kRowsPerInsert));
    if (!insert_many) return fail(std::move(insert_many.error()));
    auto add_to_day = Statement::prepare(*db, kAddToDay);
    if (!add_to_day) return fail(std::move(add_to_day.error()));
    auto prune = Statement::prepare(*db, "DELETE FROM requests WHERE time_ms < ?");
    if (!prune) return fail(std::move(prune.error()));
    auto prune_days = Statement::prepare(*db, "DELETE FROM usage_by_day WHERE day < ?");
    if (!prune_days) return fail(std::move(prune_days.error()));
    return LedgerWriter{std::move(*db), std::move(*insert), std::move(*insert_many), std::move(*add_to_day), std::move(*prune),
                        std::move(*prune_days)};
}

}  // namespace

bool ErrorThrottle::due(SteadyClock::time_point now) {
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    auto next = next_ns_.load(std::memory_order_relaxed);
    if (now_ns < next) return false;
    const auto after = now_ns + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::minutes(1)).count();
    return next_ns_.compare_exchange_strong(next, after, std::memory_order_relaxed);
}

Ledger::Ledger(LedgerSettings settings, std::string off_reason, bool count_when_off)
    : settings_(std::move(settings)),
      off_reason_(std::move(off_reason)),
      count_when_off_(count_when_off),
      queue_(settings_.queue_capacity) {}

std::shared_ptr<Ledger> Ledger::disabled() {
    auto ledger = std::shared_ptr<Ledger>(new Ledger({}, "disabled in the configuration", false));
    ledger->queue_.close();
    return ledger;
}

std::shared_ptr<Ledger> Ledger::off(std::string reason) {
    logging::ledger().error("Ledger cannot be used, serving without it: {}", reason);
    auto ledger = std::shared_ptr<Ledger>(new Ledger({}, std::move(reason), true));
    ledger->queue_.close();
    return ledger;
}

std::shared_ptr<Ledger> Ledger::open(LedgerSettings settings) {
    auto writer = open_writer(settings.path);
    if (!writer) {
        logging::ledger().error("Ledger {} cannot be used, serving without it: {}",
                                debug_quote(settings.path.string()), writer.error());
        auto ledger = std::shared_ptr<Ledger>(new Ledger(std::move(settings), std::move(writer.error()), true));
        ledger->queue_.close();
        return ledger;
    }
    auto ledger = std::shared_ptr<Ledger>(new Ledger(std::move(settings), {}, false));
    ledger->opened_ = true;
    ledger->writer_ = std::thread([self = ledger.get(), w = std::move(*writer)]() mutable {
        self->write_until_drained(std::move(w));
    });
    return ledger;
}

Ledger::~Ledger() { drain(); }

void Ledger::record(LedgerRow row) {
    if (queue_.try_push(std::move(row))) return;
    if (opened_ && !queue_.closed()) drop(1, "its queue is full");
    else if (opened_ || count_when_off_) drop(1, opened_ ? "it has been closed" : off_reason_);
}

void Ledger::drain() {
    queue_.close();
    if (writer_.joinable()) writer_.join();
}

void Ledger::drop(std::size_t rows, std::string_view why) {
    dropped_.fetch_add(rows, std::memory_order_relaxed);
    if (throttle_.due(SteadyClock::now()))
        logging::ledger().error("Ledger {}: {} rows not kept ({} so far): {}", debug_quote(settings_.path.string()),
                                rows, dropped_rows(), why);
}

void Ledger::add_costs(const std::vector<LedgerRow>& rows) {
    std::lock_guard lock(costs_mutex_);
    for (const auto& row : rows) {
        // Answered here: nothing was charged.
        if (row.route == "local_only") continue;
        const auto price = settings_.prices.find(row.model);
        if (price == settings_.prices.end()) continue;
        const TokenCounts tokens{row.input_tokens, row.cached_input_tokens, row.cache_write_tokens, row.output_tokens};
        auto entry = costs_.find(row.model);
        if (entry == costs_.end()) {
            if (costs_.size() >= kMaxCostModels) continue;
            entry = costs_.emplace(row.model, 0.0).first;
        }
        entry->second += cost_usd(tokens, price->second);
    }
}

std::vector<std::pair<std::string, double>> Ledger::cost_by_model() const {
    std::lock_guard lock(costs_mutex_);
    return {costs_.begin(), costs_.end()};
}

void Ledger::write_until_drained(LedgerWriter w) {
    auto next_prune = SteadyClock::now();
    for (;;) {
        const bool closing = queue_.closed();
        auto rows = queue_.pop_all_at(SteadyClock::now() + settings_.batch_interval);
        if (!rows.empty()) {
            add_costs(rows);
            if (auto error = write_batch(w, rows)) drop(rows.size(), *error);
        }
        if (SteadyClock::now() >= next_prune) {
            if (auto error = prune(w, settings_.retain_days); error && throttle_.due(SteadyClock::now()))
                logging::ledger().error("Ledger {}: old rows not deleted: {}", debug_quote(settings_.path.string()),
                                        *error);
            next_prune = SteadyClock::now() + kRetentionEvery;
        }
        // Closed before the wait: the queue refused rows since, and what it held has just been taken.
        if (closing) break;
    }
}

}  // namespace vestibar
