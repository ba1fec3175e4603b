#include "ledger/ledger_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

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
};
static_assert(std::size(kMigrations) == kLedgerSchemaVersion);

// A file being written by the writer may be locked for a moment: a reader or a second writer waits that long.
constexpr int kBusyTimeoutMs = 1000;

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

std::optional<std::int64_t> pragma_int(const LedgerDb& db, const char* pragma, std::string& error) {
    auto statement = Statement::prepare(db, pragma);
    if (!statement) return error = statement.error(), std::nullopt;
    if (statement->step() != SQLITE_ROW) return error = db.last_error(), std::nullopt;
    return statement->column_int(0);
}

bool has_tables(const LedgerDb& db) {
    auto statement = Statement::prepare(db, "SELECT count(*) FROM sqlite_master");
    return statement && statement->step() == SQLITE_ROW && statement->column_int(0) > 0;
}

// What the file holds: its schema version, or why it is no ledger this build can use. A new empty file
// is version 0.
Result<int, std::string> schema_version(const LedgerDb& db) {
    std::string error;
    const auto application = pragma_int(db, "PRAGMA application_id", error);
    if (!application) return fail(std::move(error));
    const auto version = pragma_int(db, "PRAGMA user_version", error);
    if (!version) return fail(std::move(error));
    if (*application != kLedgerApplicationId) {
        if (*application == 0 && *version == 0 && !has_tables(db)) return 0;
        return fail(std::string("not a Vestibar ledger (another program's SQLite file)"));
    }
    if (*version > kLedgerSchemaVersion)
        return fail(fmt::format("written by a newer Vestibar (schema version {}; this one reads up to {})", *version,
                                kLedgerSchemaVersion));
    return static_cast<int>(*version);
}

std::optional<std::string> migrate(LedgerDb& db, int from) {
    if (from == kLedgerSchemaVersion) return std::nullopt;
    if (auto error = db.exec("BEGIN IMMEDIATE")) return error;
    for (int version = from; version < kLedgerSchemaVersion; ++version) {
        if (auto error = db.exec(kMigrations[version])) {
            db.exec("ROLLBACK");
            return error;
        }
    }
    const auto stamp = fmt::format("PRAGMA user_version = {}; PRAGMA application_id = {}", kLedgerSchemaVersion,
                                   kLedgerApplicationId);
    if (auto error = db.exec(stamp.c_str())) {
        db.exec("ROLLBACK");
        return error;
    }
    return db.exec("COMMIT");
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

void LedgerDb::Close::operator()(sqlite3* db) const { ::sqlite3_close_v2(db); }
void Statement::Finalize::operator()(sqlite3_stmt* statement) const { ::sqlite3_finalize(statement); }

Result<LedgerDb, std::string> LedgerDb::open_for_writing(const fs::path& path) {
    if (auto error = make_file(path)) return fail(std::move(*error));
    auto db = open_db(path, SQLITE_OPEN_READWRITE);
    if (!db) return db;
    auto version = schema_version(*db);
    if (!version) return fail(std::move(version.error()));
    // WAL: readers never wait on the writer; NORMAL: a commit survives the process's end, if not the
    // machine's.
    {
        auto mode = Statement::prepare(*db, "PRAGMA journal_mode = WAL");
        if (!mode) return fail(std::move(mode.error()));
        if (mode->step() != SQLITE_ROW || mode->column_text(0) != "wal")
            return fail("cannot use write-ahead logging: " + db->last_error());
    }
    if (auto error = db->exec("PRAGMA synchronous = NORMAL")) return fail(std::move(*error));
    if (auto error = migrate(*db, *version)) return fail("cannot write its schema: " + *error);
    return db;
}

Result<LedgerDb, std::string> LedgerDb::open_for_reading(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return fail(std::string("no ledger there yet"));
    auto db = open_db(path, SQLITE_OPEN_READONLY);
    if (!db) return db;
    auto version = schema_version(*db);
    if (!version) return fail(std::move(version.error()));
    if (*version == 0) return fail(std::string("the file is empty"));
    return db;
}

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
