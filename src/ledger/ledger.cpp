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
    Statement prune;
    // Per table of kSumTables: a batch's sums of one period and key added at once, and the old periods deleted.
    struct Sums {
        Statement add;
        Statement prune;
        std::int64_t period_ms;
    };
    std::vector<Sums> sums;
};

namespace {

constexpr auto kRetentionEvery = std::chrono::hours(24);
constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;
// A batch that meets a lock while the queue is being drained at exit: tries before its rows are dropped.
constexpr int kDrainTries = 3;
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

// A batch's rows of one period and key, added to that period's sums at once.
std::string add_to_sums_sql(const SumTable& table) {
    return fmt::format(
        "INSERT INTO {0} ({1}, endpoint, route, model, client, requests, input_tokens, cached_input_tokens,"
        " cache_write_tokens, output_tokens, reasoning_tokens, compressed_bytes)"
        " VALUES (?1 / {2}, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?15)"
        " ON CONFLICT DO UPDATE SET requests = requests + excluded.requests,"
        " input_tokens = input_tokens + excluded.input_tokens,"
        " cached_input_tokens = cached_input_tokens + excluded.cached_input_tokens,"
        " cache_write_tokens = cache_write_tokens + excluded.cache_write_tokens,"
        " output_tokens = output_tokens + excluded.output_tokens,"
        " reasoning_tokens = reasoning_tokens + excluded.reasoning_tokens,"
        " compressed_bytes = compressed_bytes + excluded.compressed_bytes",
        table.name, table.period, table.period_ms);
}

std::int64_t as_int(std::uint64_t n) {
    return n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// The parameters of a row and of a period's sums share their numbers, from `first` + 1 on: the key (1 to 5), the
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

// The sums of a batch's rows that share a period and a key: the first such row, carrying the sums, and their
// number. A batch holds a few keys, so a sum table sees one change per key instead of one per row.
struct PeriodSum {
    LedgerRow sum;
    std::int64_t requests = 0;
};

std::vector<PeriodSum> period_sums(const std::vector<LedgerRow>& rows, std::int64_t period_ms) {
    std::vector<PeriodSum> sums;
    for (const auto& row : rows) {
        const auto period = row.time_ms / period_ms;
        auto same = std::find_if(sums.begin(), sums.end(), [&](const PeriodSum& d) {
            const auto& k = d.sum;
            return k.time_ms / period_ms == period && k.model == row.model && k.route == row.route &&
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

// Runs a statement bound by the caller; why it failed.
std::optional<SqlFailure> run(LedgerWriter& w, Statement& statement) {
    const int rc = statement.step();
    if (rc == SQLITE_DONE) {
        statement.reset();
        return std::nullopt;
    }
    auto failure = w.db.failure();
    statement.reset();
    return failure;
}

// The rows in one transaction, all or none; why none.
std::optional<SqlFailure> write_batch(LedgerWriter& w, const std::vector<LedgerRow>& rows) {
    if (w.db.exec("BEGIN IMMEDIATE")) return w.db.failure();
    std::optional<SqlFailure> error;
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
    for (auto& table : w.sums) {
        if (error) break;
        for (const auto& period : period_sums(rows, table.period_ms)) {
            bind_key(table.add, period.sum);
            table.add.bind(6, period.requests);
            bind_counts(table.add, period.sum);
            if ((error = run(w, table.add))) break;
        }
    }
    if (!error && w.db.exec("COMMIT")) error = w.db.failure();
    if (error) w.db.exec("ROLLBACK");
    return error;
}

std::optional<SqlFailure> prune(LedgerWriter& w, std::uint64_t retain_days) {
    const auto kept_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(retain_days, 100'000)) * kDayMs;
    const auto cutoff = now_ms() - kept_ms;
    w.prune.bind(1, cutoff);
    if (auto failure = run(w, w.prune)) return failure;
    // A period's sums go with the last of its rows: the period that holds the cutoff is kept whole.
    for (auto& table : w.sums) {
        table.prune.bind(1, cutoff / table.period_ms);
        if (auto failure = run(w, table.prune)) return failure;
    }
    // What the deletions wrote goes into the file and the log starts again from nothing, unless a reader
    // holds it (then the log is cut back to its limit later, when it starts over).
    w.db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return std::nullopt;
}

Result<LedgerWriter, std::string> open_writer(const std::filesystem::path& path) {
    auto db = LedgerDb::open_for_writing(path);
    if (!db) return fail(std::move(db.error()));
    auto insert = Statement::prepare(*db, insert_sql(1));
    if (!insert) return fail(std::move(insert.error()));
    auto insert_many = Statement::prepare(*db, insert_sql(kRowsPerInsert));
    if (!insert_many) return fail(std::move(insert_many.error()));
    auto prune = Statement::prepare(*db, "DELETE FROM requests WHERE time_ms < ?");
    if (!prune) return fail(std::move(prune.error()));
    std::vector<LedgerWriter::Sums> sums;
    for (const auto& table : kSumTables) {
        auto add = Statement::prepare(*db, add_to_sums_sql(table));
        if (!add) return fail(std::move(add.error()));
        auto prune_sums = Statement::prepare(*db, fmt::format("DELETE FROM {} WHERE {} < ?", table.name, table.period));
        if (!prune_sums) return fail(std::move(prune_sums.error()));
        sums.push_back({std::move(*add), std::move(*prune_sums), table.period_ms});
    }
    return LedgerWriter{std::move(*db), std::move(*insert), std::move(*insert_many), std::move(*prune),
                        std::move(sums)};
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

// The writer thread's state between batches.
struct WriterState {
    std::optional<LedgerWriter> writer;  // none while the file at the path cannot be opened
    std::string lost;                    // why there is none
    // Rows that met another program's lock, written with the next batch; bounded by the queue's size.
    std::vector<LedgerRow> waiting;
    bool said_locked = false;
};

void Ledger::write_until_drained(LedgerWriter writer) {
    WriterState state{std::move(writer)};
    int drain_tries = 0;
    auto next_prune = SteadyClock::now();
    for (;;) {
        const bool closing = queue_.closed();
        auto rows = queue_.pop_all_at(SteadyClock::now() + settings_.batch_interval);
        add_costs(rows);
        take_rows(state, std::move(rows));
        const bool prune_due = SteadyClock::now() >= next_prune;
        if (!state.waiting.empty() || prune_due) follow_path(state);
        if (!state.waiting.empty()) write_waiting(state, closing && ++drain_tries >= kDrainTries);
        // A lock that holds rows back holds the deletions back too: they are tried with the next batch.
        if (prune_due && state.writer && state.waiting.empty()) {
            const auto failure = prune(*state.writer, settings_.retain_days);
            if (!failure || !failure->busy) next_prune = SteadyClock::now() + kRetentionEvery;
            if (failure && !failure->busy && throttle_.due(SteadyClock::now()))
                logging::ledger().error("Ledger {}: old rows not deleted: {}", debug_quote(settings_.path.string()),
                                        failure->text);
        }
        // Closed before the wait: the queue refused rows since, and what it held has just been taken.
        if (closing && state.waiting.empty()) break;
    }
}

void Ledger::take_rows(WriterState& state, std::vector<LedgerRow> rows) {
    auto& waiting = state.waiting;
    if (waiting.empty()) waiting = std::move(rows);
    else waiting.insert(waiting.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    if (waiting.size() <= settings_.queue_capacity) return;
    const auto excess = waiting.size() - settings_.queue_capacity;
    drop(excess, "it stayed locked by another program longer than its queue could wait");
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(excess));
}

void Ledger::write_waiting(WriterState& state, bool last_try) {
    if (!state.writer) {
        drop(state.waiting.size(), state.lost);
        state.waiting.clear();
        return;
    }
    const auto failure = write_batch(*state.writer, state.waiting);
    if (!failure) {
        state.waiting.clear();
        state.said_locked = false;
    } else if (!failure->busy || last_try) {
        drop(state.waiting.size(), failure->text);
        state.waiting.clear();
    } else if (!state.said_locked) {
        state.said_locked = true;
        logging::ledger().warn("Ledger {} is locked by another program ({}): {} rows wait and are tried again each "
                               "second",
                               debug_quote(settings_.path.string()), failure->text, state.waiting.size());
    }
}

void Ledger::follow_path(WriterState& state) {
    auto& w = state.writer;
    if (w && !w->db.file_replaced()) return;
    if (w) {
        // Rows written on would go to a file nobody can reach any more.
        w->db.keep_files_at_path();
        w.reset();
    }
    auto reopened = open_writer(settings_.path);
    if (!reopened) {
        state.lost = "it was deleted or replaced and cannot be opened again: " + reopened.error();
        return;
    }
    w.emplace(std::move(*reopened));
    logging::ledger().error("Ledger {} was deleted or replaced while in use: writing on to the file now at that "
                            "path (made anew when missing)",
                            debug_quote(settings_.path.string()));
}

}  // namespace vestibar
