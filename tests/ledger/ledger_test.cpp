#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ledger/ledger.hpp"
#include "ledger/ledger_file.hpp"
#include "ledger/usage_report.hpp"
#include "ledger/ledger_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/scratch_dir.hpp"

namespace vestibar {
namespace {

namespace fs = std::filesystem;
using test::now_ms;
using test::sample_row;
using test::ScratchDir;
using test::sql_value;

LedgerSettings settings_for(const fs::path& path) {
    LedgerSettings s;
    s.path = path;
    s.batch_interval = std::chrono::milliseconds(50);
    return s;
}

std::string count_rows(const fs::path& file) { return sql_value(file, "SELECT count(*) FROM requests"); }

TEST(Ledger, RowsAreWrittenToANewPrivateFileAndReadBackAfterReopening) {
    ScratchDir dir;
    const auto file = dir.path() / "state" / "vestibar" / "ledger.sqlite3";
    {
        auto ledger = Ledger::open(settings_for(file));
        ASSERT_TRUE(ledger->on()) << ledger->off_reason();
        ledger->record(sample_row(now_ms()));
        ledger->record(sample_row(now_ms(), "gpt-5"));
        ledger->drain();
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(sql_value(file, "PRAGMA user_version"), std::to_string(kLedgerSchemaVersion));
    EXPECT_EQ(sql_value(file, "PRAGMA journal_mode"), "wal");

    // A second opening keeps the rows and adds to them.
    auto again = Ledger::open(settings_for(file));
    ASSERT_TRUE(again->on()) << again->off_reason();
    again->record(sample_row(now_ms()));
    again->drain();
    EXPECT_EQ(count_rows(file), "3");
    EXPECT_EQ(sql_value(file, "SELECT model || ',' || client || ',' || status || ',' || input_tokens || ',' ||"
                              " cached_input_tokens || ',' || cache_write_tokens || ',' || output_tokens || ',' ||"
                              " reasoning_tokens || ',' || own_us || ',' || upstream_us || ',' || local_fallback ||"
                              " ',' || compressed_bytes FROM requests WHERE model = 'gpt-5'"),
              "gpt-5,claude-cli,200,1000,400,100,50,20,300,25000,0,800");
}

// A batch's rows are added to the day sums key by key: rows of other days, models, routes, endpoints or
// clients in the same batch stay apart, and a second batch adds to the sums of the first.
TEST(Ledger, DaySumsOfABatchMatchItsRowsGrouped) {
    ScratchDir dir;
    const auto file = dir.path() / "ledger.sqlite3";
    constexpr std::int64_t day = 24 * 60 * 60 * 1000;
    const auto today = now_ms();
    auto other_client = sample_row(today);
    other_client.client = "aider";
    auto other_endpoint = sample_row(today);
    other_endpoint.endpoint = "/v1/messages";
    auto large = sample_row(today);
    large.input_tokens = UINT64_MAX;  // saturates in the sum instead of wrapping
    const std::vector<LedgerRow> first_batch{sample_row(today), sample_row(today - 2 * day), sample_row(today, "gpt-5"),
                                             sample_row(today, "gpt-4o", "bypass"), other_client, other_endpoint,
                                             sample_row(today), large};
    {
        auto ledger = Ledger::open(settings_for(file));
        ASSERT_TRUE(ledger->on()) << ledger->off_reason();
        for (const auto& row : first_batch) ledger->record(row);
        ledger->drain();
    }
    auto again = Ledger::open(settings_for(file));
    again->record(sample_row(today, "gpt-5"));
    again->drain();

    const std::string grouped =
        "SELECT group_concat(line, ';') FROM (SELECT day || ',' || endpoint || ',' || route || ',' || model || ',' ||"
        " client || ',' || requests || ',' || min(input_tokens, 9223372036854775807) || ',' || cached_input_tokens ||"
        " ',' || cache_write_tokens || ',' || output_tokens || ',' || reasoning_tokens || ',' || compressed_bytes"
        " AS line FROM %s ORDER BY line)";
    const std::string from_rows =
        "(SELECT time_ms / 86400000 AS day, endpoint, route, model, client, count(*) AS requests,"
        " sum(input_tokens) AS input_tokens, sum(cached_input_tokens) AS cached_input_tokens,"
        " sum(cache_write_tokens) AS cache_write_tokens, sum(output_tokens) AS output_tokens,"
        " sum(reasoning_tokens) AS reasoning_tokens, sum(compressed_bytes) AS compressed_bytes"
        " FROM requests WHERE input_tokens < 9223372036854775807 GROUP BY 1, 2, 3, 4, 5)";
    auto query = [&](const std::string& from) {
        auto sql = grouped;
        return sql.replace(sql.find("%s"), 2, from);
    };
    // The saturated row aside (its sum cannot be formed in SQL), the day table is the rows grouped.
    EXPECT_EQ(sql_value(file, "SELECT count(*) FROM usage_by_day"), "6");
    EXPECT_EQ(sql_value(file, "SELECT requests || ',' || input_tokens FROM usage_by_day WHERE model = 'gpt-4o' AND"
                              " route = 'remote_only' AND client = 'claude-cli' AND endpoint = '/v1/chat/completions'"
                              " AND day = " + std::to_string(today / day)),
              "3,9223372036854775807");
    EXPECT_EQ(sql_value(file, query("(SELECT * FROM usage_by_day WHERE input_tokens < 9223372036854775807)")),
              sql_value(file, query(from_rows + " WHERE NOT (model = 'gpt-4o' AND route = 'remote_only' AND"
                                                " client = 'claude-cli' AND endpoint = '/v1/chat/completions' AND"
                                                " day = " + std::to_string(today / day) + ")")));
}

// Busy batches are written several rows per statement: a batch of any size keeps each row whole, in order.
TEST(Ledger, EveryRowOfALargeBatchIsKeptWhole) {
    ScratchDir dir;
    const auto file = dir.path() / "ledger.sqlite3";
    constexpr int kRows = 37;  // two statements' worth and a remainder
    {
        auto ledger = Ledger::open(settings_for(file));
        ASSERT_TRUE(ledger->on()) << ledger->off_reason();
        for (int i = 0; i < kRows; ++i) {
            auto row = sample_row(now_ms(), "m" + std::to_string(i));
            row.own_us = i;
            if (i % 3 == 0) row.upstream_us.reset();
            ledger->record(row);
        }
        ledger->drain();
    }
    EXPECT_EQ(count_rows(file), std::to_string(kRows));
    EXPECT_EQ(sql_value(file, "SELECT count(*) FROM requests WHERE model = 'm' || own_us AND"
                              " (upstream_us IS NULL) = (own_us % 3 = 0) AND input_tokens = 1000"
                              " AND compressed_bytes = 800 AND client = 'claude-cli'"),
              std::to_string(kRows));
    EXPECT_EQ(sql_value(file, "SELECT group_concat(own_us) = (SELECT group_concat(own_us) FROM"
                              " (SELECT own_us FROM requests ORDER BY own_us)) FROM (SELECT own_us FROM requests"
                              " ORDER BY rowid)"),
              "1");
    EXPECT_EQ(sql_value(file, "SELECT sum(requests) FROM usage_by_day"), std::to_string(kRows));
}

TEST(Ledger, RowsWaitAtMostTheBatchIntervalBeforeTheyAreOnDisk) {
    ScratchDir dir;
    const auto file = dir.path() / "ledger.sqlite3";
    auto settings = settings_for(file);
    settings.batch_interval = std::chrono::milliseconds(300);
    auto ledger = Ledger::open(settings);
    ASSERT_TRUE(ledger->on());
    ledger->record(sample_row(now_ms()));
    // Another connection sees the row once the batch is committed, without a drain.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (count_rows(file) != "1" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count_rows(file), "1");
}

// What cannot be opened leaves the ledger off with its reason; rows are then counted, not kept.
TEST(Ledger, AFileThatCannotBeUsedTurnsItOffWithTheReason) {
    ScratchDir dir;
    dir.write("plain-file", "x");
    dir.write("not-a-ledger.sqlite3", std::string(4096, 'z'));
    {
        sqlite3* db = nullptr;
        ::sqlite3_open((dir.path() / "other.sqlite3").c_str(), &db);
        ::sqlite3_exec(db, "CREATE TABLE t (x); PRAGMA user_version = 3", nullptr, nullptr, nullptr);
        ::sqlite3_close(db);
    }
    test::write_stamped_ledger(dir.path() / "newer.sqlite3", kLedgerSchemaVersion + 1);
    struct Case {
        const char* file;
        const char* reason;
    };
    const Case cases[] = {
        {"plain-file/ledger.sqlite3", "Not a directory"},
        {"not-a-ledger.sqlite3", "file is not a database"},
        {"other.sqlite3", "not a Vestibar ledger"},
        {"newer.sqlite3", "written by a newer Vestibar (schema version 2; this one reads up to 1)"},
    };
    for (const auto& c : cases) {
        logging::Capture capture;
        const auto path = dir.path() / c.file;
        const auto before = dir.read(c.file);
        auto ledger = Ledger::open(settings_for(path));
        EXPECT_FALSE(ledger->on()) << c.file;
        EXPECT_NE(ledger->off_reason().find(c.reason), std::string::npos) << c.file << ": " << ledger->off_reason();
        const auto errors = capture.messages("vestibar::ledger");
        ASSERT_EQ(errors.size(), 1u) << c.file;
        EXPECT_NE(errors[0].find(path.string()), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
        ledger->record(sample_row(now_ms()));
        EXPECT_EQ(ledger->dropped_rows(), 1u) << c.file;
        EXPECT_EQ(dir.read(c.file), before) << c.file << " was changed";
    }
}

TEST(Ledger, AnUnwritableDirectoryTurnsItOff) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
    ScratchDir dir;
    fs::create_directories(dir.path() / "locked");
    ::chmod((dir.path() / "locked").c_str(), 0500);
    auto ledger = Ledger::open(settings_for(dir.path() / "locked" / "ledger.sqlite3"));
    EXPECT_FALSE(ledger->on());
    EXPECT_NE(ledger->off_reason().find("Permission denied"), std::string::npos) << ledger->off_reason();
    ::chmod((dir.path() / "locked").c_str(), 0700);
}

TEST(Ledger, AFullQueueDropsNewRowsCountsThemAndSaysSoOnce) {
    ScratchDir dir;
    const auto file = dir.path() / "ledger.sqlite3";
    auto settings = settings_for(file);
    settings.queue_capacity = 2;
    settings.batch_interval = std::chrono::seconds(30);  // the writer takes nothing before the drain
    auto ledger = Ledger::open(settings);
    ASSERT_TRUE(ledger->on());
    logging::Capture capture;
    for (int i = 0; i < 5; ++i) ledger->record(sample_row(now_ms()));
    EXPECT_EQ(ledger->dropped_rows(), 3u);
    const auto errors = capture.messages("vestibar::ledger");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("queue is full"), std::string::npos) << errors[0];
    ledger->drain();
    EXPECT_EQ(count_rows(file), "2");
    // Rows after the drain are not kept either.
    ledger->record(sample_row(now_ms()));
    EXPECT_EQ(ledger->dropped_rows(), 4u);
}

TEST(Ledger, ALockedFileLosesTheBatchCountedAndTheNextBatchGoesIn) {
    ScratchDir dir;
    const auto file = dir.path() / "ledger.sqlite3";
    auto ledger = Ledger::open(settings_for(file));
    ASSERT_TRUE(ledger->on());
    logging::Capture capture;
    sqlite3* holder = nullptr;
    ASSERT_EQ(::sqlite3_open(file.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(::sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    ledger->record(sample_row(now_ms()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ledger->dropped_rows() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ledger->dropped_rows(), 1u);
    ::sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    ::sqlite3_close(holder);
    ledger->record(sample_row(now_ms()));
    ledger->drain();
    EXPECT_EQ(count_rows(file), "1");
    const auto errors = capture.messages("vestibar::ledger");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("locked"), std::string::npos) << errors[0];
}

TEST(Ledger, RowsOlderThanTheRetentionAreDeletedWhenTheWriterStarts) {
    ScratchDir dir;
    const auto file = dir.path() / "ledger.sqlite3";
    constexpr std::int64_t day = 24 * 60 * 60 * 1000;
    {
        auto ledger = Ledger::open(settings_for(file));
        ledger->record(sample_row(now_ms() - 10 * day, "old"));
        ledger->record(sample_row(now_ms() - 2 * day, "recent"));
        ledger->drain();
    }
    EXPECT_EQ(count_rows(file), "2");
    auto settings = settings_for(file);
    settings.retain_days = 5;
    Ledger::open(settings)->drain();
    EXPECT_EQ(sql_value(file, "SELECT group_concat(model) FROM requests"), "recent");
    EXPECT_EQ(sql_value(file, "SELECT group_concat(model) FROM usage_by_day"), "recent");
}

TEST(Ledger, CostCountersAddUpPricedRowsSentUpstreamOnly) {
    ScratchDir dir;
    auto settings = settings_for(dir.path() / "ledger.sqlite3");
    settings.prices["gpt-4o"] = ModelPrice{1.0, 2.0, 0.5, 1.0, ""};
    auto ledger = Ledger::open(settings);
    ledger->record(sample_row(now_ms(), "gpt-4o"));
    ledger->record(sample_row(now_ms(), "gpt-4o", "local_only"));  // answered here: free
    ledger->record(sample_row(now_ms(), "unpriced"));
    ledger->drain();
    const auto costs = ledger->cost_by_model();
    ASSERT_EQ(costs.size(), 1u);
    EXPECT_EQ(costs[0].first, "gpt-4o");
    // (500 * 1 + 400 * 0.5 + 100 * 1 + 50 * 2) / 1e6
    EXPECT_NEAR(costs[0].second, 900e-6, 1e-12);
}

}  // namespace
}  // namespace vestibar
