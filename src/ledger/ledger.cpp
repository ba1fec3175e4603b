#include "ledger/ledger.hpp"

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "ledger/cost.hpp"
#include "ledger/ledger_file.hpp"
#include "log/logging.hpp"

namespace vestibar {

using SteadyClock = std::chrono::steady_clock;

// The writer thread's connection, its statements, and the numbers of the keys it has used.
struct LedgerWriter {
    LedgerDb db;
    // Prepared once: each batch would otherwise parse them again.
    Statement begin;
    Statement commit;
    Statement rollback;
    Statement add_batch;
    Statement find_key;
    Statement add_key;
    // Old rows deleted: whole batches, then those of the batches that hold the cutoff, then the keys no sums name.
    Statement prune_batches;
    Statement prune_in_batches;
    Statement prune_emptied;
    Statement prune_keys;
    // Per table of kSumTables: a batch's sums of one period and key added at once, and the old periods deleted.
    struct Sums {
        Statement add;
        Statement prune;
        std::int64_t period_ms;
    };
    std::vector<Sums> sums;
    // Each key's texts (their sizes first) to its number; forgotten when a batch that may have added one fails, and
    // when old keys are deleted.
    std::unordered_map<std::string, std::int64_t> key_numbers;
};

namespace {

constexpr auto kRetentionEvery = std::chrono::hours(24);
constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;
// A batch that meets a lock while the queue is being drained at exit: tries before its rows are dropped.
constexpr int kDrainTries = 3;
constexpr std::size_t kMaxCostModels = 1000;
// Rows per batch of the file: a report reading a few rows of a quarter reads at most this many more.
constexpr std::size_t kRowsPerBatch = 1000;
// Keys remembered: beyond it (many models or clients) they are looked up again.
constexpr std::size_t kMaxKeyNumbers = 10'000;
constexpr std::int64_t kQuarterNs = kQuarterMs * kNsPerMs;

// The batch under its newest row's time, or under the last key of its quarter + 1 when that is later (another
// process or an earlier run wrote a later one): nothing is added when the quarter has no key left.
constexpr const char* kAddBatch =
    "INSERT INTO request_batches (id, rows) SELECT id, ?3 FROM (SELECT max(coalesce((SELECT id FROM request_batches"
    " WHERE id < ?2 ORDER BY id DESC LIMIT 1) + 1, 0), ?1) AS id) WHERE id < ?2";

// A batch's rows of one period and key, added to that period's sums at once.
std::string add_to_sums_sql(const SumTable& table) {
    return fmt::format(
        "INSERT INTO {0} ({1}, key, requests, input_tokens, cached_input_tokens, cache_write_tokens, output_tokens,"
        " reasoning_tokens, compressed_bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
        " ON CONFLICT DO UPDATE SET requests = requests + excluded.requests,"
        " input_tokens = input_tokens + excluded.input_tokens,"
        " cached_input_tokens = cached_input_tokens + excluded.cached_input_tokens,"
        " cache_write_tokens = cache_write_tokens + excluded.cache_write_tokens,"
        " output_tokens = output_tokens + excluded.output_tokens,"
        " reasoning_tokens = reasoning_tokens + excluded.reasoning_tokens,"
        " compressed_bytes = compressed_bytes + excluded.compressed_bytes",
        table.name, table.period);
}

// Keys that no sums name any more: their rows are gone too, as every row is in the sums of its hour.
std::string prune_keys_sql() {
    std::string sql = "DELETE FROM request_keys WHERE true";
    for (const auto& table : kSumTables) sql += fmt::format(" AND key NOT IN (SELECT key FROM {})", table.name);
    return sql;
}

std::int64_t as_int(std::uint64_t n) {
    return n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Rows before it are old enough to be deleted.
std::int64_t cutoff_ms(std::uint64_t retain_days) {
    return now_ms() - static_cast<std::int64_t>(std::min<std::uint64_t>(retain_days, 100'000)) * kDayMs;
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

bool same_key(const LedgerRow& a, const LedgerRow& b) {
    return a.model == b.model && a.route == b.route && a.client == b.client && a.endpoint == b.endpoint;
}

// The last bytes of a text (up to 8).
std::uint64_t tail(const std::string& text) {
    std::uint64_t bytes = 0;
    const auto n = std::min<std::size_t>(text.size(), sizeof bytes);
    std::memcpy(&bytes, text.data() + text.size() - n, n);
    return bytes;
}

// Tells most keys apart without comparing their texts: rows of one key have the same.
std::uint64_t key_print(const LedgerRow& row) {
    const auto sizes = row.model.size() ^ row.route.size() << 16 ^ row.client.size() << 32 ^ row.endpoint.size() << 48;
    return sizes ^ tail(row.model) ^ tail(row.client) * 31 ^ tail(row.route) * 961;
}

// The counts that the sums add up.
struct Counts {
    std::int64_t requests = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t cached_input_tokens = 0;
    std::uint64_t cache_write_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t reasoning_tokens = 0;
    std::uint64_t compressed_bytes = 0;

    void add(const Counts& c) {
        requests += c.requests;
        input_tokens = add_saturating(input_tokens, c.input_tokens);
        cached_input_tokens = add_saturating(cached_input_tokens, c.cached_input_tokens);
        cache_write_tokens = add_saturating(cache_write_tokens, c.cache_write_tokens);
        output_tokens = add_saturating(output_tokens, c.output_tokens);
        reasoning_tokens = add_saturating(reasoning_tokens, c.reasoning_tokens);
        compressed_bytes = add_saturating(compressed_bytes, c.compressed_bytes);
    }
};

Counts counts_of(const LedgerRow& row) {
    return {1, row.input_tokens, row.cached_input_tokens, row.cache_write_tokens, row.output_tokens,
            row.reasoning_tokens, row.compressed_bytes};
}

// The sums of a batch's rows that share a period and a key (an index into the batch's keys).
struct PeriodSum {
    std::int64_t period;
    std::size_t key;
    Counts counts;
};

// A batch's rows grouped: its keys (the first row of each), each row's key, and the sums by quarter. A batch holds a
// few keys, so each row is looked for among them, the previous row's first.
struct Grouped {
    std::vector<const LedgerRow*> keys;
    std::vector<std::size_t> row_keys;
    std::vector<PeriodSum> quarters;
};

std::int64_t quarter_of(std::int64_t time_ms) { return time_ms / kQuarterMs; }

void add_to(std::vector<PeriodSum>& sums, std::int64_t period, std::size_t key, const Counts& counts) {
    auto same = std::find_if(sums.rbegin(), sums.rend(), [&](const PeriodSum& s) {
        return s.period == period && s.key == key;
    });
    if (same == sums.rend()) sums.push_back({period, key, counts});
    else same->counts.add(counts);
}

Grouped grouped(const std::vector<LedgerRow>& rows) {
    Grouped g;
    g.row_keys.reserve(rows.size());
    std::vector<std::uint64_t> prints;
    std::size_t key = 0;
    for (const auto& row : rows) {
        const auto print = key_print(row);
        if (g.keys.empty() || prints[key] != print || !same_key(*g.keys[key], row)) {
            key = 0;
            while (key < g.keys.size() && (prints[key] != print || !same_key(*g.keys[key], row))) ++key;
            if (key == g.keys.size()) {
                g.keys.push_back(&row);
                prints.push_back(print);
            }
        }
        g.row_keys.push_back(key);
        add_to(g.quarters, quarter_of(row.time_ms), key, counts_of(row));
    }
    return g;
}

// The quarters' sums by a table's period, which holds whole quarters.
std::vector<PeriodSum> by_period(const std::vector<PeriodSum>& quarters, std::int64_t period_ms) {
    if (period_ms == kQuarterMs) return quarters;
    std::vector<PeriodSum> sums;
    for (const auto& q : quarters) add_to(sums, q.period * kQuarterMs / period_ms, q.key, q.counts);
    return sums;
}

// A row as its batch keeps it: the RowField order of ledger_file.hpp.
void append_row(std::string& out, const LedgerRow& row, std::int64_t quarter, std::int64_t key_number) {
    char text[kRowFields * 21 + 8];
    char* p = text;
    *p++ = '[';
    p = std::to_chars(p, p + 20, row.time_ms - quarter * kQuarterMs).ptr;
    const auto put = [&](std::int64_t n) {
        *p++ = ',';
        p = std::to_chars(p, p + 20, n).ptr;
    };
    put(key_number);
    put(static_cast<std::int64_t>(row.status));
    put(as_int(row.input_tokens));
    put(as_int(row.cached_input_tokens));
    put(as_int(row.cache_write_tokens));
    put(as_int(row.output_tokens));
    put(as_int(row.reasoning_tokens));
    put(row.own_us);
    if (row.upstream_us) {
        put(*row.upstream_us);
    } else {
        std::memcpy(p, ",null", 5);
        p += 5;
    }
    put(row.local_fallback ? 1 : 0);
    put(as_int(row.compressed_bytes));
    *p++ = ']';
    out.append(text, p);
}

// Runs a statement bound by the caller; why it failed.
std::optional<SqlFailure> run(LedgerWriter& w, Statement& statement) {
    const int rc = statement.step();
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
        statement.reset();
        return std::nullopt;
    }
    auto failure = w.db.failure();
    statement.reset();
    return failure;
}

void bind_key(Statement& s, const LedgerRow& row) {
    s.bind(1, std::string_view(row.endpoint));
    s.bind(2, std::string_view(row.route));
    s.bind(3, std::string_view(row.model));
    s.bind(4, std::string_view(row.client));
}

// The key's number, from those looked up before, the file, or added to the file.
Result<std::int64_t, SqlFailure> key_number(LedgerWriter& w, const LedgerRow& row) {
    std::string texts;
    for (const auto* text : {&row.endpoint, &row.route, &row.model, &row.client})
        texts += std::to_string(text->size()) + ':' + *text;
    if (const auto known = w.key_numbers.find(texts); known != w.key_numbers.end()) return known->second;
    bind_key(w.find_key, row);
    const int rc = w.find_key.step();
    std::int64_t number = rc == SQLITE_ROW ? w.find_key.column_int(0) : 0;
    w.find_key.reset();
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) return fail(w.db.failure());
        bind_key(w.add_key, row);
        if (auto failure = run(w, w.add_key)) return fail(std::move(*failure));
        number = w.db.last_insert_rowid();
    }
    if (w.key_numbers.size() >= kMaxKeyNumbers) w.key_numbers.clear();
    w.key_numbers.emplace(std::move(texts), number);
    return number;
}

// The rows of one quarter, at most kRowsPerBatch to a batch of the file.
std::optional<SqlFailure> add_quarter(LedgerWriter& w, const std::vector<LedgerRow>& rows, const Grouped& g,
                                      const std::vector<std::int64_t>& numbers, std::int64_t quarter) {
    std::string text;
    std::size_t in_text = 0;
    std::int64_t newest = 0;
    const auto flush = [&]() -> std::optional<SqlFailure> {
        text += ']';
        w.add_batch.bind(1, newest * kNsPerMs);
        w.add_batch.bind(2, (quarter + 1) * kQuarterNs);
        w.add_batch.bind(3, std::string_view(text));
        if (auto failure = run(w, w.add_batch)) return failure;
        if (w.db.changes() != 1) return SqlFailure{"its quarter of an hour has no key left for another batch"};
        in_text = 0;
        return std::nullopt;
    };
    text.reserve(std::min(rows.size(), kRowsPerBatch) * 64);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        if (quarter_of(row.time_ms) != quarter) continue;
        if (in_text == 0) {
            text.assign(1, '[');
            newest = row.time_ms;
        } else {
            text += ',';
        }
        newest = std::max(newest, row.time_ms);
        append_row(text, row, quarter, numbers[g.row_keys[i]]);
        if (++in_text == kRowsPerBatch)
            if (auto failure = flush()) return failure;
    }
    if (in_text > 0) return flush();
    return std::nullopt;
}

std::optional<SqlFailure> add_sums(LedgerWriter& w, const std::vector<PeriodSum>& quarters,
                                   const std::vector<std::int64_t>& numbers) {
    for (auto& table : w.sums) {
        for (const auto& sum : by_period(quarters, table.period_ms)) {
            auto& s = table.add;
            const auto& c = sum.counts;
            s.bind(1, sum.period);
            s.bind(2, numbers[sum.key]);
            s.bind(3, c.requests);
            s.bind(4, as_int(c.input_tokens));
            s.bind(5, as_int(c.cached_input_tokens));
            s.bind(6, as_int(c.cache_write_tokens));
            s.bind(7, as_int(c.output_tokens));
            s.bind(8, as_int(c.reasoning_tokens));
            s.bind(9, as_int(c.compressed_bytes));
            if (auto failure = run(w, s)) return failure;
        }
    }
    return std::nullopt;
}

std::optional<SqlFailure> write_rows(LedgerWriter& w, const std::vector<LedgerRow>& rows) {
    const auto g = grouped(rows);
    std::vector<std::int64_t> numbers;
    for (const auto* key : g.keys) {
        auto number = key_number(w, *key);
        if (!number) return std::move(number.error());
        numbers.push_back(*number);
    }
    std::vector<std::int64_t> quarters;
    for (const auto& q : g.quarters)
        if (std::find(quarters.begin(), quarters.end(), q.period) == quarters.end()) quarters.push_back(q.period);
    for (const auto quarter : quarters)
        if (auto failure = add_quarter(w, rows, g, numbers, quarter)) return failure;
    return add_sums(w, g.quarters, numbers);
}

// The rows in one transaction, all or none; why none.
std::optional<SqlFailure> write_batch(LedgerWriter& w, const std::vector<LedgerRow>& rows) {
    if (auto failure = run(w, w.begin)) return failure;
    auto error = write_rows(w, rows);
    if (!error) error = run(w, w.commit);
    if (error) {
        run(w, w.rollback);
        // Keys added in it are gone with it.
        w.key_numbers.clear();
    }
    return error;
}

std::optional<SqlFailure> prune(LedgerWriter& w, std::uint64_t retain_days) {
    const auto cutoff = cutoff_ms(retain_days);
    const auto quarter = quarter_of(cutoff);
    w.prune_batches.bind(1, cutoff * kNsPerMs);
    if (auto failure = run(w, w.prune_batches)) return failure;
    // The batches of the cutoff's quarter that end after it keep their later rows.
    w.prune_in_batches.bind(1, cutoff * kNsPerMs);
    w.prune_in_batches.bind(2, cutoff - quarter * kQuarterMs);
    w.prune_in_batches.bind(3, (quarter + 1) * kQuarterNs);
    if (auto failure = run(w, w.prune_in_batches)) return failure;
    w.prune_emptied.bind(1, cutoff * kNsPerMs);
    w.prune_emptied.bind(2, (quarter + 1) * kQuarterNs);
    if (auto failure = run(w, w.prune_emptied)) return failure;
    // A period's sums go with the last of its rows: the period that holds the cutoff is kept whole.
    for (auto& table : w.sums) {
        table.prune.bind(1, cutoff / table.period_ms);
        if (auto failure = run(w, table.prune)) return failure;
    }
    if (auto failure = run(w, w.prune_keys)) return failure;
    w.key_numbers.clear();
    // What the deletions wrote goes into the file and the log starts again from nothing, unless a reader
    // holds it (then the log is cut back to its limit later, when it starts over).
    w.db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return std::nullopt;
}

// Whether anything is old enough to be deleted: a batch ended before the cutoff, or sums of a period before its
// period.
bool anything_expired(const LedgerDb& db, std::uint64_t retain_days) {
    const auto cutoff = cutoff_ms(retain_days);
    std::string sql = "SELECT (SELECT min(id) FROM request_batches) < ?1";
    for (const auto& table : kSumTables)
        sql += fmt::format(" OR (SELECT min({1}) FROM {0}) < {2}", table.name, table.period, cutoff / table.period_ms);
    auto statement = Statement::prepare(db, sql);
    if (!statement) return true;
    statement->bind(1, cutoff * kNsPerMs);
    return statement->step() != SQLITE_ROW || statement->column_int(0) != 0;
}

Result<LedgerWriter, std::string> open_writer(const std::filesystem::path& path) {
    auto db = LedgerDb::open_for_writing(path);
    if (!db) return fail(std::move(db.error()));
    const auto prepare = [&](std::string_view sql) { return Statement::prepare(*db, sql); };
    auto begin = prepare("BEGIN IMMEDIATE");
    auto commit = prepare("COMMIT");
    auto rollback = prepare("ROLLBACK");
    auto add_batch = prepare(kAddBatch);
    auto find_key = prepare("SELECT key FROM request_keys WHERE endpoint = ?1 AND route = ?2 AND model = ?3 AND"
                            " client = ?4");
    auto add_key = prepare("INSERT INTO request_keys (endpoint, route, model, client) VALUES (?1, ?2, ?3, ?4)");
    auto prune_batches = prepare("DELETE FROM request_batches WHERE id < ?1");
    auto prune_in_batches = prepare(
        "UPDATE request_batches SET rows = (SELECT json_group_array(json(value)) FROM json_each(rows)"
        " WHERE json_extract(value, '$[0]') >= ?2) WHERE id >= ?1 AND id < ?3"
        " AND EXISTS (SELECT 1 FROM json_each(rows) WHERE json_extract(value, '$[0]') < ?2)");
    auto prune_emptied = prepare("DELETE FROM request_batches WHERE id >= ?1 AND id < ?2 AND rows = '[]'");
    auto prune_keys = prepare(prune_keys_sql());
    for (auto* statement : {&begin, &commit, &rollback, &add_batch, &find_key, &add_key, &prune_batches, &prune_in_batches, &prune_emptied,
                            &prune_keys})
        if (!*statement) return fail(std::move(statement->error()));
    std::vector<LedgerWriter::Sums> sums;
    for (const auto& table : kSumTables) {
        auto add = prepare(add_to_sums_sql(table));
        if (!add) return fail(std::move(add.error()));
        auto prune_sums = prepare(fmt::format("DELETE FROM {} WHERE {} < ?", table.name, table.period));
        if (!prune_sums) return fail(std::move(prune_sums.error()));
        sums.push_back({std::move(*add), std::move(*prune_sums), table.period_ms});
    }
    return LedgerWriter{std::move(*db),
                        std::move(*begin),
                        std::move(*commit),
                        std::move(*rollback),
                        std::move(*add_batch),
                        std::move(*find_key),
                        std::move(*add_key),
                        std::move(*prune_batches),
                        std::move(*prune_in_batches),
                        std::move(*prune_emptied),
                        std::move(*prune_keys),
                        std::move(sums),
                        {}};
}

}  // namespace

// The writer thread's state between batches.
struct WriterState {
    // None until rows come (or old rows are due to be deleted at start), and while the file at the path cannot be
    // opened.
    std::optional<LedgerWriter> writer;
    bool opened = false;             // one was had since start: a file at the path now is another
    std::optional<FileId> checked;   // the file opened at start
    std::string lost;                // why there is none
    // Rows that met another program's lock, written with the next batch; bounded by the queue's size.
    std::vector<LedgerRow> waiting;
    bool said_locked = false;
};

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

namespace {

// Whether the file at the path can be written, as the writer will find it, and whether old rows are due to be
// deleted; the connection is closed again, and the memory it had handed back to the system.
Result<bool, std::string> check_file(const LedgerSettings& settings) {
    bool expired = false;
    {
        auto db = LedgerDb::open_for_writing(settings.path);
        if (!db) return fail(std::move(db.error()));
        expired = anything_expired(*db, settings.retain_days);
    }
    ::malloc_trim(0);
    return expired;
}

}  // namespace

std::shared_ptr<Ledger> Ledger::open(LedgerSettings settings) {
    // Checked at once, so that a file that cannot be used says so at start; the writer's connection, and SQLite's
    // memory with it, waits for the first rows unless old rows are due to be deleted now.
    auto expired = check_file(settings);
    if (!expired) {
        logging::ledger().error("Ledger {} cannot be used, serving without it: {}",
                                debug_quote(settings.path.string()), expired.error());
        auto ledger = std::shared_ptr<Ledger>(new Ledger(std::move(settings), std::move(expired.error()), true));
        ledger->queue_.close();
        return ledger;
    }
    WriterState state;
    state.checked = file_at(settings.path);
    if (*expired) {
        if (auto writer = open_writer(settings.path)) {
            state.writer.emplace(std::move(*writer));
            state.opened = true;
        }
    }
    auto ledger = std::shared_ptr<Ledger>(new Ledger(std::move(settings), {}, false));
    ledger->opened_ = true;
    ledger->writer_ = std::thread([self = ledger.get(), state = std::move(state)]() mutable {
        self->write_until_drained(std::move(state));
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
    // A batch holds a few models: each one's price and total are looked up once.
    struct Model {
        const std::string* name;
        const ModelPrice* price;
        double* total;
    };
    std::vector<Model> models;
    std::lock_guard lock(costs_mutex_);
    for (const auto& row : rows) {
        // Answered here: nothing was charged.
        if (row.route == "local_only") continue;
        auto model = std::find_if(models.begin(), models.end(), [&](const Model& m) { return *m.name == row.model; });
        if (model == models.end()) {
            const auto priced = settings_.prices.find(row.model);
            Model m{&row.model, priced == settings_.prices.end() ? nullptr : &priced->second, nullptr};
            auto entry = costs_.find(row.model);
            if (m.price && entry == costs_.end() && costs_.size() < kMaxCostModels)
                entry = costs_.emplace(row.model, 0.0).first;
            if (m.price && entry != costs_.end()) m.total = &entry->second;
            model = models.insert(models.end(), m);
        }
        if (!model->total) continue;
        const TokenCounts tokens{row.input_tokens, row.cached_input_tokens, row.cache_write_tokens, row.output_tokens};
        *model->total += cost_usd(tokens, *model->price);
    }
}

std::vector<std::pair<std::string, double>> Ledger::cost_by_model() const {
    std::lock_guard lock(costs_mutex_);
    return {costs_.begin(), costs_.end()};
}

void Ledger::write_until_drained(WriterState state) {
    int drain_tries = 0;
    auto next_prune = SteadyClock::now();
    for (;;) {
        const bool closing = queue_.closed();
        auto rows = queue_.pop_all_at(SteadyClock::now() + settings_.batch_interval);
        add_costs(rows);
        take_rows(state, std::move(rows));
        // Without a connection, old rows wait for the first batch.
        const bool prune_due = SteadyClock::now() >= next_prune && (state.writer || !state.waiting.empty());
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
    // The first connection since start opens the file checked then, unless another took its place meanwhile.
    const bool replaced = state.opened || file_at(settings_.path) != state.checked;
    if (w) {
        // Rows written on would go to a file nobody can reach any more.
        w->db.keep_files_at_path();
        w.reset();
    }
    auto reopened = open_writer(settings_.path);
    if (!reopened) {
        state.lost = (replaced ? "it was deleted or replaced and cannot be opened again: "
                               : "it cannot be opened again: ") +
                     reopened.error();
        return;
    }
    w.emplace(std::move(*reopened));
    state.opened = true;
    if (replaced)
        logging::ledger().error("Ledger {} was deleted or replaced while in use: writing on to the file now at that "
                                "path (made anew when missing)",
                                debug_quote(settings_.path.string()));
}

}  // namespace vestibar
