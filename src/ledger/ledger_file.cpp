#include "ledger/ledger_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace vestibar {
namespace {

namespace fs = std::filesystem;

// Each entry takes the schema from its index to the next. A new version appends one; none is ever edited.
constexpr const char* kMigrations[] = {
    "CREATE TABLE requests ("
    " time_ms INTEGER NOT NULL,"
    " endpoint TEXT NOT NULL,"
    " route TEXT NOT NULL,"
    " model TEXT NOT NULL,"
    " client TEXT NOT NULL,"
    " status INTEGER NOT NULL,"
    " input_tokens INTEGER NOT NULL,"
    " cached_input_tokens INTEGER NOT NULL,"
    " cache_write_tokens INTEGER NOT NULL,"
    " output_tokens INTEGER NOT NULL,"
    " reasoning_tokens INTEGER NOT NULL,"
    " own_us INTEGER NOT NULL,"
    " upstream_us INTEGER,"
    " local_fallback INTEGER NOT NULL,"
    " compressed_bytes INTEGER NOT NULL);"
    "CREATE INDEX requests_by_time ON requests (time_ms);"
    // The same rows added up by UTC day: reports over whole days read these few instead of every row.
    "CREATE TABLE usage_by_day ("
    " day INTEGER NOT NULL,"
    " endpoint TEXT NOT NULL,"
    " route TEXT NOT NULL,"
    " model TEXT NOT NULL,"
    " client TEXT NOT NULL,"
    " requests INTEGER NOT NULL,"
    " input_tokens INTEGER NOT NULL,"
    " cached_input_tokens INTEGER NOT NULL,"
    " cache_write_tokens INTEGER NOT NULL,"
    " output_tokens INTEGER NOT NULL,"
    " reasoning_tokens INTEGER NOT NULL,"
    " compressed_bytes INTEGER NOT NULL,"
    " PRIMARY KEY (day, endpoint, route, model, client)) WITHOUT ROWID;",
    // By UTC hour and by quarter of an hour instead (kSumTables), rebuilt from the rows. Sums too large for
    // SQLite's integers are kept at its largest, as the writer keeps them.
    "CREATE TABLE usage_by_hour ("
    " hour INTEGER NOT NULL,"
    " endpoint TEXT NOT NULL,"
    " route TEXT NOT NULL,"
    " model TEXT NOT NULL,"
    " client TEXT NOT NULL,"
    " requests INTEGER NOT NULL,"
    " input_tokens INTEGER NOT NULL,"
    " cached_input_tokens INTEGER NOT NULL,"
    " cache_write_tokens INTEGER NOT NULL,"
    " output_tokens INTEGER NOT NULL,"
    " reasoning_tokens INTEGER NOT NULL,"
    " compressed_bytes INTEGER NOT NULL,"
    " PRIMARY KEY (hour, endpoint, route, model, client)) WITHOUT ROWID;"
    "CREATE TABLE usage_by_quarter ("
    " quarter INTEGER NOT NULL,"
    " endpoint TEXT NOT NULL,"
    " route TEXT NOT NULL,"
    " model TEXT NOT NULL,"
    " client TEXT NOT NULL,"
    " requests INTEGER NOT NULL,"
    " input_tokens INTEGER NOT NULL,"
    " cached_input_tokens INTEGER NOT NULL,"
    " cache_write_tokens INTEGER NOT NULL,"
    " output_tokens INTEGER NOT NULL,"
    " reasoning_tokens INTEGER NOT NULL,"
    " compressed_bytes INTEGER NOT NULL,"
    " PRIMARY KEY (quarter, endpoint, route, model, client)) WITHOUT ROWID;"
    "INSERT INTO usage_by_quarter SELECT time_ms / 900000, endpoint, route, model, client, count(*),"
    " CAST(total(input_tokens) AS INTEGER), CAST(total(cached_input_tokens) AS INTEGER),"
    " CAST(total(cache_write_tokens) AS INTEGER), CAST(total(output_tokens) AS INTEGER),"
    " CAST(total(reasoning_tokens) AS INTEGER), CAST(total(compressed_bytes) AS INTEGER)"
    " FROM requests GROUP BY 1, 2, 3, 4, 5;"
    "INSERT INTO usage_by_hour SELECT quarter / 4, endpoint, route, model, client, sum(requests),"
    " CAST(total(input_tokens) AS INTEGER), CAST(total(cached_input_tokens) AS INTEGER),"
    " CAST(total(cache_write_tokens) AS INTEGER), CAST(total(output_tokens) AS INTEGER),"
    " CAST(total(reasoning_tokens) AS INTEGER), CAST(total(compressed_bytes) AS INTEGER)"
    " FROM usage_by_quarter GROUP BY 1, 2, 3, 4, 5;"
    "DROP TABLE usage_by_day;",
    // Rows in batches of JSON arrays and each key's texts once (see kQuarterMs in ledger_file.hpp): a row costs the
    // writer a few numbers written out instead of a row of SQL, and needs no index by time. The rows are gathered in
    // batches of at most 1000 per quarter, each under its newest row's time made unique by its place in the
    // quarter; the sums are kept as they were. Views under the old names show rows and sums as before.
    "CREATE TABLE request_keys ("
    " key INTEGER PRIMARY KEY AUTOINCREMENT,"
    " endpoint TEXT NOT NULL,"
    " route TEXT NOT NULL,"
    " model TEXT NOT NULL,"
    " client TEXT NOT NULL,"
    " UNIQUE (endpoint, route, model, client));"
    "INSERT INTO request_keys (endpoint, route, model, client)"
    " SELECT endpoint, route, model, client FROM requests"
    " UNION SELECT endpoint, route, model, client FROM usage_by_hour"
    " UNION SELECT endpoint, route, model, client FROM usage_by_quarter;"
    "CREATE TABLE request_batches ("
    " id INTEGER PRIMARY KEY,"
    " rows TEXT NOT NULL);"
    "INSERT INTO request_batches (id, rows)"
    " SELECT max(time_ms) * 1000000 + batch, json_group_array(json_array(time_ms - quarter * 900000, key, status,"
    " input_tokens, cached_input_tokens, cache_write_tokens, output_tokens, reasoning_tokens, own_us, upstream_us,"
    " local_fallback, compressed_bytes))"
    " FROM (SELECT r.*, k.key, r.time_ms / 900000 AS quarter,"
    " (row_number() OVER (PARTITION BY r.time_ms / 900000 ORDER BY r.time_ms, r.rowid) - 1) / 1000 AS batch"
    " FROM requests AS r JOIN request_keys AS k USING (endpoint, route, model, client))"
    " GROUP BY quarter, batch;"
    "CREATE TABLE sums_by_hour ("
    " hour INTEGER NOT NULL,"
    " key INTEGER NOT NULL,"
    " requests INTEGER NOT NULL,"
    " input_tokens INTEGER NOT NULL,"
    " cached_input_tokens INTEGER NOT NULL,"
    " cache_write_tokens INTEGER NOT NULL,"
    " output_tokens INTEGER NOT NULL,"
    " reasoning_tokens INTEGER NOT NULL,"
    " compressed_bytes INTEGER NOT NULL,"
    " PRIMARY KEY (hour, key)) WITHOUT ROWID;"
    "CREATE TABLE sums_by_quarter ("
    " quarter INTEGER NOT NULL,"
    " key INTEGER NOT NULL,"
    " requests INTEGER NOT NULL,"
    " input_tokens INTEGER NOT NULL,"
    " cached_input_tokens INTEGER NOT NULL,"
    " cache_write_tokens INTEGER NOT NULL,"
    " output_tokens INTEGER NOT NULL,"
    " reasoning_tokens INTEGER NOT NULL,"
    " compressed_bytes INTEGER NOT NULL,"
    " PRIMARY KEY (quarter, key)) WITHOUT ROWID;"
    "INSERT INTO sums_by_hour SELECT hour, key, requests, input_tokens, cached_input_tokens, cache_write_tokens,"
    " output_tokens, reasoning_tokens, compressed_bytes"
    " FROM usage_by_hour JOIN request_keys USING (endpoint, route, model, client);"
    "INSERT INTO sums_by_quarter SELECT quarter, key, requests, input_tokens, cached_input_tokens, cache_write_tokens,"
    " output_tokens, reasoning_tokens, compressed_bytes"
    " FROM usage_by_quarter JOIN request_keys USING (endpoint, route, model, client);"
    "DROP TABLE requests;"
    "DROP TABLE usage_by_hour;"
    "DROP TABLE usage_by_quarter;"
    "CREATE VIEW requests AS SELECT"
    " b.id / 900000000000 * 900000 + json_extract(r.value, '$[0]') AS time_ms,"
    " k.endpoint, k.route, k.model, k.client,"
    " json_extract(r.value, '$[2]') AS status,"
    " json_extract(r.value, '$[3]') AS input_tokens,"
    " json_extract(r.value, '$[4]') AS cached_input_tokens,"
    " json_extract(r.value, '$[5]') AS cache_write_tokens,"
    " json_extract(r.value, '$[6]') AS output_tokens,"
    " json_extract(r.value, '$[7]') AS reasoning_tokens,"
    " json_extract(r.value, '$[8]') AS own_us,"
    " json_extract(r.value, '$[9]') AS upstream_us,"
    " json_extract(r.value, '$[10]') AS local_fallback,"
    " json_extract(r.value, '$[11]') AS compressed_bytes"
    " FROM request_batches AS b, json_each(b.rows) AS r"
    " JOIN request_keys AS k ON k.key = json_extract(r.value, '$[1]');"
    "CREATE VIEW usage_by_hour AS SELECT s.hour, k.endpoint, k.route, k.model, k.client, s.requests, s.input_tokens,"
    " s.cached_input_tokens, s.cache_write_tokens, s.output_tokens, s.reasoning_tokens, s.compressed_bytes"
    " FROM sums_by_hour AS s JOIN request_keys AS k USING (key);"
    "CREATE VIEW usage_by_quarter AS SELECT s.quarter, k.endpoint, k.route, k.model, k.client, s.requests,"
    " s.input_tokens, s.cached_input_tokens, s.cache_write_tokens, s.output_tokens, s.reasoning_tokens,"
    " s.compressed_bytes"
    " FROM sums_by_quarter AS s JOIN request_keys AS k USING (key);",
};
static_assert(std::size(kMigrations) == kLedgerSchemaVersion);

// A file being written by the writer may be locked for a moment: a reader or a second writer waits that long.
constexpr int kBusyTimeoutMs = 1000;
// The write-ahead log is checkpointed into the file once it holds 1000 pages (about 4 MB, SQLite's default),
// and cut back to this size when it starts over: a burst of large rows does not leave it large for good.
constexpr std::int64_t kWalSizeLimit = 8 * 1024 * 1024;
// Another process making or opening the same file holds it for a moment: tries before giving up, and the
// pause after the first.
constexpr int kLockedTries = 5;
constexpr auto kLockedPause = std::chrono::milliseconds(100);

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// "permission denied", to follow "cannot be read: ".
std::string lowercase_os_error(int code) {
    auto text = os_error(code);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// What the file holds: its schema version, or why it is no ledger this build can use. A new empty file
// is version 0. One statement, so that all three are read at the same moment: another process may be
// making the same file.
Result<int, std::string> schema_version(const LedgerDb& db) {
    auto statement = Statement::prepare(db, "SELECT (SELECT application_id FROM pragma_application_id),"
                                            " (SELECT user_version FROM pragma_user_version),"
                                            " (SELECT count(*) FROM sqlite_master)");
    if (!statement) return fail(std::move(statement.error()));
    if (statement->step() != SQLITE_ROW) return fail(db.last_error());
    const auto application = statement->column_int(0), version = statement->column_int(1);
    if (application != kLedgerApplicationId) {
        if (application == 0 && version == 0 && statement->column_int(2) == 0) return 0;
        return fail(std::string("not a Vestibar ledger (another program's SQLite file)"));
    }
    if (version > kLedgerSchemaVersion)
        return fail(fmt::format("written by a newer Vestibar (schema version {}; this one reads up to {})", version,
                                kLedgerSchemaVersion));
    return static_cast<int>(version);
}

bool busy_code(int code) { return (code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED; }

// Creates or migrates the schema in one write transaction, reading the version again inside it: another
// process making the same fresh file may have done it between our first look and the lock.
std::optional<SqlFailure> migrate(LedgerDb& db, int seen) {
    if (seen == kLedgerSchemaVersion) return std::nullopt;
    if (db.exec("BEGIN IMMEDIATE")) return db.failure();
    const auto rollback = [&](SqlFailure failure) {
        db.exec("ROLLBACK");
        return std::optional<SqlFailure>(std::move(failure));
    };
    auto from = schema_version(db);
    if (!from) return rollback({std::move(from.error()), db.busy()});
    for (int version = *from; version < kLedgerSchemaVersion; ++version)
        if (db.exec(kMigrations[version])) return rollback(db.failure());
    const auto stamp = fmt::format("PRAGMA user_version = {}; PRAGMA application_id = {}", kLedgerSchemaVersion,
                                   kLedgerApplicationId);
    if (db.exec(stamp.c_str()) || db.exec("COMMIT")) return rollback(db.failure());
    return std::nullopt;
}

// WAL: readers never wait on the writer. Switching needs the file to itself: a mode other than "wal"
// back means another connection had it.
std::optional<SqlFailure> use_wal(LedgerDb& db) {
    auto mode = Statement::prepare(db, "PRAGMA journal_mode = WAL");
    if (!mode) return SqlFailure{mode.error(), db.busy()};
    const int rc = mode->step();
    if (rc == SQLITE_ROW && mode->column_text(0) == "wal") return std::nullopt;
    return SqlFailure{"cannot use write-ahead logging: " + db.last_error(), rc == SQLITE_ROW || db.busy()};
}

Result<LedgerDb, SqlFailure> try_open_for_writing(const fs::path& path) {
    auto db = open_db(path, SQLITE_OPEN_READWRITE);
    if (!db) return fail(SqlFailure{std::move(db.error())});
    // Looked at before anything is written: another program's file stays as it is.
    auto version = schema_version(*db);
    if (!version) return fail(SqlFailure{std::move(version.error()), db->busy()});
    // Small pages for a new file: each commit writes its few changed pages whole to the log, and a batch changes a
    // few rows of a few tables. Set before the first page is written; a file that has pages keeps its size.
    if (*version == 0 && db->exec("PRAGMA page_size = 1024")) return fail(db->failure());
    if (auto failure = use_wal(*db)) return fail(std::move(*failure));
    // NORMAL: a commit survives the process's end, if not the machine's.
    const auto settings = fmt::format("PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = {}", kWalSizeLimit);
    if (db->exec(settings.c_str())) return fail(db->failure());
    if (auto failure = migrate(*db, *version)) {
        failure->text = "cannot write its schema: " + failure->text;
        return fail(std::move(*failure));
    }
    return std::move(*db);
}

// The directory (0700 for those made here) and the file (0600) before SQLite opens it: SQLite would make
// the file with the process's umask, and its -wal and -shm files take the file's mode.
std::optional<std::string> make_file(const fs::path& path) {
    const auto dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        if (!fs::exists(dir, ec)) {
            fs::create_directories(dir, ec);
            if (ec) return fmt::format("cannot make its directory: {}", ec.message());
            ::chmod(dir.c_str(), 0700);
        }
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fmt::format("cannot open it for writing: {}", os_error(errno));
    ::close(fd);
    return std::nullopt;
}

}  // namespace

Result<LedgerDb, std::string> open_db(const fs::path& path, int flags) {
    // SQLite counts every allocation under a lock of its own by default, for figures nothing here reads. Only
    // possible before its first use: later it stays as it is.
    static std::once_flag no_memory_figures;
    std::call_once(no_memory_figures, [] { ::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    sqlite3* raw = nullptr;
    const int rc = ::sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string reason = raw ? ::sqlite3_errmsg(raw) : ::sqlite3_errstr(rc);
        ::sqlite3_close(raw);
        return fail(std::move(reason));
    }
    ::sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    ::sqlite3_extended_result_codes(raw, 1);
    return LedgerDb(raw);
}

std::optional<FileId> file_at(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void LedgerDb::Close::operator()(sqlite3* db) const { ::sqlite3_close_v2(db); }
void Statement::Finalize::operator()(sqlite3_stmt* statement) const { ::sqlite3_finalize(statement); }

Result<LedgerDb, std::string> LedgerDb::open_for_writing(const fs::path& path) {
    if (auto error = make_file(path)) return fail(std::move(*error));
    for (int attempt = 1;; ++attempt) {
        auto db = try_open_for_writing(path);
        if (db) return std::move(*db);
        // Another process opening or making the same file holds it for a moment, at times longer than the
        // busy wait when both start together.
        if (!db.error().busy || attempt == kLockedTries) return fail(std::move(db.error().text));
        std::this_thread::sleep_for(kLockedPause * attempt);
    }
}

Result<LedgerDb, std::string> LedgerDb::open_for_reading(const fs::path& path) {
    // Told apart for whoever reads the message: nothing there, not allowed to look, or not a ledger.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return fail(std::string("no ledger there yet"));
        return fail("cannot be read: " + lowercase_os_error(errno));
    }
    if (!S_ISREG(st.st_mode)) return fail(std::string("not a ledger (not a file)"));
    if (::access(path.c_str(), R_OK) != 0) return fail("cannot be read: " + lowercase_os_error(errno));
    if (st.st_size == 0) return fail(std::string("no ledger there yet (the file is empty)"));
    auto db = open_db(path, SQLITE_OPEN_READONLY);
    if (!db) return db;
    auto version = schema_version(*db);
    if (!version) {
        if (db->last_code() == SQLITE_NOTADB) return fail(std::string("not a ledger (not an SQLite file)"));
        return fail(std::move(version.error()));
    }
    if (*version == 0) return fail(std::string("no ledger there yet (the file is empty)"));
    if (*version < kLedgerSchemaVersion)
        return fail(fmt::format("written by an older Vestibar (schema version {}): it is brought up to date when "
                                "the service next starts with it",
                                *version));
    return db;
}

bool LedgerDb::file_replaced() const {
    int moved = 0;
    return ::sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

void LedgerDb::keep_files_at_path() {
    int persist = 1;
    ::sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
}

bool LedgerDb::busy() const { return busy_code(last_code()); }

int LedgerDb::changes() const { return ::sqlite3_changes(db_.get()); }

std::int64_t LedgerDb::last_insert_rowid() const { return ::sqlite3_last_insert_rowid(db_.get()); }

SqlFailure LedgerDb::failure() const { return {last_error(), busy()}; }

int LedgerDb::last_code() const { return ::sqlite3_extended_errcode(db_.get()); }

std::optional<std::string> LedgerDb::exec(const char* sql) {
    char* message = nullptr;
    if (::sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
    std::string text = message ? message : last_error();
    ::sqlite3_free(message);
    return text;
}

std::string LedgerDb::last_error() const { return ::sqlite3_errmsg(db_.get()); }

Result<Statement, std::string> Statement::prepare(const LedgerDb& db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = ::sqlite3_prepare_v3(db.handle(), sql.data(), static_cast<int>(sql.size()),
                                        SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    if (rc != SQLITE_OK) return fail(db.last_error());
    return Statement(raw);
}

void Statement::bind(int index, std::int64_t value) { ::sqlite3_bind_int64(statement_.get(), index, value); }
void Statement::bind(int index, std::string_view text) {
    ::sqlite3_bind_text(statement_.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}
void Statement::bind_null(int index) { ::sqlite3_bind_null(statement_.get(), index); }
int Statement::step() { return ::sqlite3_step(statement_.get()); }
void Statement::reset() { ::sqlite3_reset(statement_.get()); }
std::int64_t Statement::column_int(int index) const { return ::sqlite3_column_int64(statement_.get(), index); }
double Statement::column_double(int index) const { return ::sqlite3_column_double(statement_.get(), index); }
std::string_view Statement::column_text(int index) const {
    const auto* text = reinterpret_cast<const char*>(::sqlite3_column_text(statement_.get(), index));
    return text ? std::string_view(text, ::sqlite3_column_bytes(statement_.get(), index)) : std::string_view();
}

}  // namespace vestibar
