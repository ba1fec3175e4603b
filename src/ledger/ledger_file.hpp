// The ledger's SQLite file: one connection to it, opened for the writer (the file and its directory made,
// the schema created or migrated forward) or for a reader (read-only, never waiting on the writer), and the
// statements run on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vestibar {

// The schema this build writes, kept in PRAGMA user_version; a file with a greater one is refused.
inline constexpr int kLedgerSchemaVersion = 3;
// PRAGMA application_id of a ledger ("VSTB"): a SQLite file of another program is not taken for one.
inline constexpr std::int32_t kLedgerApplicationId = 0x56535442;

// The rows are kept in batches, each a JSON array of rows (kRowFields) within one UTC quarter of an hour, under a key
// that is its newest row's time in nanoseconds since the epoch, made unique: a batch's rows lie between the start
// of its key's quarter and its key. The texts that tell requests apart are kept once each in request_keys and
// named by their number. The views requests, usage_by_hour and usage_by_quarter show rows and sums with their
// texts, as earlier schemas kept them.
inline constexpr std::int64_t kQuarterMs = 900'000;
inline constexpr std::int64_t kNsPerMs = 1'000'000;
// A row's fields in its batch, by their place in its array; upstream_us is null when there was no upstream call.
enum RowField {
    kRowMsInQuarter, kRowKey, kRowStatus, kRowInputTokens, kRowCachedInputTokens, kRowCacheWriteTokens,
    kRowOutputTokens, kRowReasoningTokens, kRowOwnUs, kRowUpstreamUs, kRowLocalFallback, kRowCompressedBytes,
    kRowFields
};

// The sums the writer keeps beside the rows, per key and UTC period: reports over whole periods read these few
// instead of every row. Hours make the days of every zone a whole number of hours off UTC; quarters of an hour
// the midnights of those half or three quarters of an hour off (Asia/Kolkata, Asia/Kathmandu), which fall
// inside an hour.
struct SumTable {
    std::string_view name;    // by the key's number
    std::string_view view;    // the same with the key's texts
    std::string_view period;  // the column: the period's number since the epoch
    std::int64_t period_ms;
};
inline constexpr SumTable kSumTables[] = {{"sums_by_hour", "usage_by_hour", "hour", 3'600'000},
                                          {"sums_by_quarter", "usage_by_quarter", "quarter", kQuarterMs}};

// A statement that failed: SQLite's message, and whether another connection's lock was the cause (a later
// try may find it gone).
struct SqlFailure {
    std::string text;
    bool busy = false;
};

// Which file lies at a path: a file put in another's place, or made again, is another.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};
// None when nothing is there.
std::optional<FileId> file_at(const std::filesystem::path& path);

class LedgerDb;
// A connection with the flags of sqlite3_open_v2, a short busy wait and extended error codes.
Result<LedgerDb, std::string> open_db(const std::filesystem::path& path, int flags);

class LedgerDb {
public:
    // The file created with mode 0600 (its directory too, 0700) when missing, the schema brought to
    // kLedgerSchemaVersion, WAL mode on, its log kept to a bounded size. Processes that make the same file at
    // once all end up with it. The error is the reason, for "ledger off: <reason>".
    static Result<LedgerDb, std::string> open_for_writing(const std::filesystem::path& path);
    // An existing ledger of this schema, read-only. The error starts "no ledger there yet", "cannot be read: ",
    // "not a" or "written by".
    static Result<LedgerDb, std::string> open_for_reading(const std::filesystem::path& path);

    // Runs statements that return no rows; the error text on failure.
    std::optional<std::string> exec(const char* sql);
    std::string last_error() const;
    // The extended result code of the last call that failed.
    int last_code() const;
    // Rows changed by the last statement.
    int changes() const;
    std::int64_t last_insert_rowid() const;
    // Whether that failure was another connection's lock.
    bool busy() const;
    SqlFailure failure() const;
    // Whether the path no longer leads to the open file: it was deleted, or another file put in its place.
    bool file_replaced() const;
    // Closing this connection then leaves the -wal and -shm files at the path alone: they may be another file's.
    void keep_files_at_path();
    sqlite3* handle() const { return db_.get(); }

private:
    struct Close {
        void operator()(sqlite3* db) const;
    };
    friend Result<LedgerDb, std::string> open_db(const std::filesystem::path& path, int flags);
    explicit LedgerDb(sqlite3* db) : db_(db) {}
    std::unique_ptr<sqlite3, Close> db_;
};

// One prepared statement, reset after each run. Its parameters keep their values across a reset: each run
// binds every parameter it uses.
class Statement {
public:
    static Result<Statement, std::string> prepare(const LedgerDb& db, std::string_view sql);

    void bind(int index, std::int64_t value);
    // Not copied: the text must stay as it is until the statement is reset.
    void bind(int index, std::string_view text);
    void bind_null(int index);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    void reset();

    std::int64_t column_int(int index) const;
    double column_double(int index) const;
    std::string_view column_text(int index) const;

private:
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const;
    };
    explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
    std::unique_ptr<sqlite3_stmt, Finalize> statement_;
};

}  // namespace vestibar
