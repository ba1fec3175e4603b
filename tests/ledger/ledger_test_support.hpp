// Rows and a direct look into a ledger file, for the ledger's tests.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "ledger/ledger_file.hpp"
#include "ledger/ledger_row.hpp"

namespace vestibar::test {

inline LedgerRow sample_row(std::int64_t time_ms, std::string model = "gpt-4o", std::string route = "remote_only") {
    LedgerRow row;
    row.time_ms = time_ms;
    row.endpoint = "/v1/chat/completions";
    row.route = std::move(route);
    row.model = std::move(model);
    row.client = "claude-cli";
    row.status = 200;
    row.input_tokens = 1000;
    row.cached_input_tokens = 400;
    row.cache_write_tokens = 100;
    row.output_tokens = 50;
    row.reasoning_tokens = 20;
    row.own_us = 300;
    row.upstream_us = 25'000;
    row.compressed_bytes = 800;
    return row;
}

// One SQL statement's first column of its first row, or "" (for a statement without rows, or an error).
inline std::string sql_value(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (::sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (::sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && ::sqlite3_step(s) == SQLITE_ROW &&
            ::sqlite3_column_text(s, 0))
            out = reinterpret_cast<const char*>(::sqlite3_column_text(s, 0));
        ::sqlite3_finalize(s);
    }
    ::sqlite3_close(db);
    return out;
}

// A file stamped as a ledger of schema `version`, made by a newer Vestibar when the version is above ours.
inline void write_stamped_ledger(const std::filesystem::path& file, int version) {
    sqlite3* db = nullptr;
    ::sqlite3_open(file.c_str(), &db);
    const auto stamp = "PRAGMA application_id = " + std::to_string(kLedgerApplicationId) +
                       "; PRAGMA user_version = " + std::to_string(version);
    ::sqlite3_exec(db, stamp.c_str(), nullptr, nullptr, nullptr);
    ::sqlite3_close(db);
}

inline std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace vestibar::test
