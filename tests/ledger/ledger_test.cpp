/*
 * Runs the ledger against real SQLite files in scratch directories and checks what ends up on
 * disk. The usual path is to open a Ledger, record rows, drain it, and then query the file itself
 * with SQL. The drain has to come before the query because rows reach the file in batches, and it
 * has to come last because a drained ledger drops whatever is recorded after it. Tests that need
 * the writer to go on running poll the file until a deadline instead. Files of older schemas and
 * foreign files are built with the SQLite API directly, and forked children stand for several
 * programs sharing one ledger.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

// Sets just the path and a short batch interval, everything else staying at its default. A test
// that is about another setting changes the returned copy before it opens the ledger with it.
LedgerSettings settings_for(const fs::path& path) {
    LedgerSettings s;
    s.path = path;
    s.batch_interval = std::chrono::milliseconds(50);
    return s;
}

// Gives the count as text, so callers compare it with strings such as "3". It counts single
// requests, not stored batches: in the current schema requests is a view that spreads the batches
// out into rows.
std::string count_rows(const fs::path& file) { return sql_value(file, "SELECT count(*) FROM requests"); }

TEST(Ledger, RowsAreWrittenToANewPrivateFileAndReadBackAfterReopening) {
    ScratchDir dir;
    const auto file = dir.path() / "state" / "vestibar" / "ledger.sqlite3";
    {
        // The inner scope destroys this ledger before the file is looked at, so the checks below
        // see what a finished run leaves behind.
        auto ledger = Ledger::open(settings_for(file));
        ASSERT_TRUE(ledger->on()) << ledger->off_reason();
        ledger->record(sample_row(now_ms()));
        ledger->record(sample_row(now_ms(), "gpt-5"));
        ledger->drain();
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for group or others. The directory below also needs the execute bit,
    // without which its owner could not enter it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(sql_value(file, "PRAGMA user_version"), std::to_string(kLedgerSchemaVersion));
    // Write-ahead logging is recorded in the database file itself, so another connection reports
    // it too.
    EXPECT_EQ(sql_value(file, "PRAGMA journal_mode"), "wal");

    // A second opening keeps the rows and adds to them.
    auto again = Ledger::open(settings_for(file));
    ASSERT_TRUE(again->on()) << again->off_reason();
    again->record(sample_row(now_ms()));
    again->drain();
    // Two rows from the first run and one from this one.
    EXPECT_EQ(count_rows(file), "3");
    // Joins the columns into one text so that a single comparison covers the row. In SQL, || with
    // a NULL operand gives NULL, so the expected text also shows that no column, upstream_us among
    // them, was stored as NULL.
    EXPECT_EQ(sql_value(file, "SELECT model || ',' || client || ',' || status || ',' || input_tokens || ',' ||"
                              " cached_input_tokens || ',' || cache_write_tokens || ',' || output_tokens || ',' ||"
                              " reasoning_tokens || ',' || own_us || ',' || upstream_us || ',' || local_fallback ||"
                              " ',' || compressed_bytes FROM requests WHERE model = 'gpt-5'"),
              "gpt-5,claude-cli,200,1000,400,100,50,20,300,25000,0,800");
}

// A batch's rows are added to the sums by hour and by quarter key by key: rows of other periods, models,
// routes, endpoints or clients in the same batch stay apart, and a second batch adds to the sums of the first.
TEST(Ledger, PeriodSumsOfABatchMatchItsRowsGrouped) {
    ScratchDir dir;
    const auto file = dir.path() / "ledger.sqlite3";
    constexpr std::int64_t day = 24 * 60 * 60 * 1000;
    // Read once and used for each row, so the rows meant for one period cannot fall into two when
    // the clock passes an hour while the test runs.
    const auto today = now_ms();
    auto other_client = sample_row(today);
    other_client.client = "aider";
    auto other_endpoint = sample_row(today);
    other_endpoint.endpoint = "/v1/messages";
    auto large = sample_row(today);
    large.input_tokens = UINT64_MAX;  // saturates in the sum instead of wrapping
    // Eight rows make six keys: the default key three times (two plain rows and the large one),
    // and one key each for the older day, gpt-5, the bypass route, the other client and the other
    // endpoint.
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
    // Its key is already in the file from the first batch, so the sums must grow in place: the
    // tables still have six lines afterwards, with gpt-5 at two requests.
    again->record(sample_row(today, "gpt-5"));
    again->drain();

    // The same checks run on each table of sums; its view name, the name of its period column and
    // the length of the period are all that differ.
    for (const auto& table : kSumTables) {
        const std::string name(table.view), period(table.period), unit = std::to_string(table.period_ms);
        // Integer division numbers the periods from the epoch. With a period of 900000 ms, for
        // example, the time 1805000 falls in period 2.
        const auto now_period = std::to_string(today / table.period_ms);
        // Turns a set of sums into one text, sorted by line, so that two sources compare equal
        // whatever order they give their keys in. The %s is a mark that the lambda below replaces,
        // not a printf format.
        const std::string grouped =
            "SELECT group_concat(line, ';') FROM (SELECT " + period + " || ',' || endpoint || ',' || route || ',' ||"
            " model || ',' || client || ',' || requests || ',' || min(input_tokens, 9223372036854775807) || ',' ||"
            " cached_input_tokens || ',' || cache_write_tokens || ',' || output_tokens || ',' || reasoning_tokens ||"
            " ',' || compressed_bytes AS line FROM %s ORDER BY line)";
        // Forms the sums afresh from the single rows, under the same column names as the table, so
        // that one outer query reads both. The large row is left out because SQLite's sum() fails
        // with an integer overflow where the ledger's own sum stops at the largest value.
        const std::string from_rows =
            "(SELECT time_ms / " + unit + " AS " + period + ", endpoint, route, model, client, count(*) AS requests,"
            " sum(input_tokens) AS input_tokens, sum(cached_input_tokens) AS cached_input_tokens,"
            " sum(cache_write_tokens) AS cache_write_tokens, sum(output_tokens) AS output_tokens,"
            " sum(reasoning_tokens) AS reasoning_tokens, sum(compressed_bytes) AS compressed_bytes"
            " FROM requests WHERE input_tokens < 9223372036854775807 GROUP BY 1, 2, 3, 4, 5)";
        // Works on a copy, since replace changes the string in place and the template is needed
        // for both sides of the comparison.
        auto query = [&](const std::string& from) {
            auto sql = grouped;
            return sql.replace(sql.find("%s"), 2, from);
        };
        const std::string saturated_key = "model = 'gpt-4o' AND route = 'remote_only' AND client = 'claude-cli' AND"
                                          " endpoint = '/v1/chat/completions' AND " + period + " = " + now_period;
        // The saturated row aside (its sum cannot be formed in SQL), each table is the rows grouped.
        EXPECT_EQ(sql_value(file, "SELECT count(*) FROM " + name), "6") << name;
        // The key with the large row holds three requests, and its input stays at
        // 9223372036854775807, the largest signed 64-bit value, with the other two rows' 1000
        // tokens each added to it.
        EXPECT_EQ(sql_value(file, "SELECT requests || ',' || input_tokens FROM " + name + " WHERE " + saturated_key),
                  "3,9223372036854775807")
            << name;
        // Both sides leave out the saturated key, each in its own way: the table by its value, the
        // rows by the key itself. Without the large row they would still give that key two
        // requests and 2000 tokens, which the table does not hold.
        EXPECT_EQ(sql_value(file, query("(SELECT * FROM " + name + " WHERE input_tokens < 9223372036854775807)")),
                  sql_value(file, query(from_rows + " WHERE NOT (" + saturated_key + ")")))
            << name;
    }
}

// A busy batch is kept at most 1000 rows to a batch of the file: a batch of any size keeps each row whole, in order,
// each in its quarter of an hour.
TEST(Ledger, EveryRowOfALargeBatchIsKeptWhole) {
    ScratchDir dir;
    const auto file = dir.path() / "ledger.sqlite3";
    constexpr int kRows = 2037;  // two batches of the file's worth and a remainder
    const auto start = now_ms();
    {
        auto ledger = Ledger::open(settings_for(file));
        ASSERT_TRUE(ledger->on()) << ledger->off_reason();
        for (int i = 0; i < kRows; ++i) {
            // Each row can be recognised by its number: own_us is i, the time is start + i and the
            // model is i % 50. Row 51, for example, has own_us 51, model m1 and, as 51 divides by
            // 3, no upstream time.
            auto row = sample_row(start + i, "m" + std::to_string(i % 50));
            row.own_us = i;
            if (i % 3 == 0) row.upstream_us.reset();
            ledger->record(row);
        }
        ledger->drain();
    }
    EXPECT_EQ(count_rows(file), std::to_string(kRows));
    // Recomputes each row's other columns from own_us and counts the rows where all of them agree.
    // A row that took a value from its neighbour, or lost its NULL upstream time, would bring the
    // count below 2037.
    EXPECT_EQ(sql_value(file, "SELECT count(*) FROM requests WHERE model = 'm' || (own_us % 50) AND"
                              " time_ms = " + std::to_string(start) + " + own_us AND"
                              " (upstream_us IS NULL) = (own_us % 3 = 0) AND input_tokens = 1000"
                              " AND compressed_bytes = 800 AND client = 'claude-cli' AND status = 200"
                              " AND local_fallback = 0 AND reasoning_tokens = 20"),
              std::to_string(kRows));
    // The outer list takes the rows as the view yields them, the inner one sorts them by own_us.
    // They are equal only if the rows come back in the order in which they were recorded.
    EXPECT_EQ(sql_value(file, "SELECT group_concat(own_us) = (SELECT group_concat(own_us) FROM"
                              " (SELECT own_us FROM requests ORDER BY own_us)) FROM (SELECT own_us FROM requests)"),
              "1");
    // 2037 rows at 1000 to a batch need at least three batches (1000, 1000 and 37). There may be
    // more: the writer can wake while rows are still being recorded, and rows on both sides of a
    // quarter's end go into separate batches.
    EXPECT_GE(std::stoi(sql_value(file, "SELECT count(*) FROM request_batches")), 3);
    // Adds up the requests over all keys, since the rows are spread over fifty models and may also
    // fall on both sides of a period's end.
    EXPECT_EQ(sql_value(file, "SELECT sum(requests) FROM usage_by_hour"), std::to_string(kRows));
    EXPECT_EQ(sql_value(file, "SELECT sum(requests) FROM usage_by_quarter"), std::to_string(kRows));
}

// The row has to reach the file by the writer's own timer, so nothing here drains the ledger
// before the count is read.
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
    // The deadline is ten times the batch interval, which leaves a slow machine time to commit. On
    // a quick one the loop ends as soon as the row is seen.
    while (count_rows(file) != "1" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count_rows(file), "1");
}

// What cannot be opened leaves the ledger off with its reason; rows are then counted, not kept.
TEST(Ledger, AFileThatCannotBeUsedTurnsItOffWithTheReason) {
    ScratchDir dir;
    // A regular file where the path needs a directory, so the ledger's parent cannot be made or
    // entered.
    dir.write("plain-file", "x");
    dir.write("not-a-ledger.sqlite3", std::string(4096, 'z'));
    {
        // A valid SQLite database with a user_version but without the ledger's application id: a
        // version number alone must not make it pass for a ledger.
        sqlite3* db = nullptr;
        ::sqlite3_open((dir.path() / "other.sqlite3").c_str(), &db);
        ::sqlite3_exec(db, "CREATE TABLE t (x); PRAGMA user_version = 3", nullptr, nullptr, nullptr);
        ::sqlite3_close(db);
    }
    // One version above what this build knows, the nearest case that has to be refused rather than
    // migrated.
    test::write_stamped_ledger(dir.path() / "newer.sqlite3", kLedgerSchemaVersion + 1);
    struct Case {
        const char* file;
        std::string reason;
    };
    const Case cases[] = {
        {"plain-file/ledger.sqlite3", "Not a directory"},
        {"not-a-ledger.sqlite3", "file is not a database"},
        {"other.sqlite3", "not a Vestibar ledger"},
        {"newer.sqlite3", "written by a newer Vestibar (schema version " + std::to_string(kLedgerSchemaVersion + 1) +
                              "; this one reads up to " + std::to_string(kLedgerSchemaVersion) + ")"},
    };
    for (const auto& c : cases) {
        // Made before the opening, since the error is logged while the ledger opens.
        logging::Capture capture;
        const auto path = dir.path() / c.file;
        // Kept for the last check of the loop: a file that is refused must hold the same bytes
        // afterwards, even though a ledger was opened on it and given a row.
        const auto before = dir.read(c.file);
        auto ledger = Ledger::open(settings_for(path));
        EXPECT_FALSE(ledger->on()) << c.file;
        EXPECT_NE(ledger->off_reason().find(c.reason), std::string::npos) << c.file << ": " << ledger->off_reason();
        // Taken before the row is recorded, so the one line counted here comes from the opening.
        // It has to name both the path and the reason.
        const auto errors = capture.messages("vestibar::ledger");
        ASSERT_EQ(errors.size(), 1u) << c.file;
        EXPECT_NE(errors[0].find(path.string()), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
        // Recording on a ledger that is off is allowed; the row is dropped and counted, so callers
        // need not ask on() first.
        ledger->record(sample_row(now_ms()));
        EXPECT_EQ(ledger->dropped_rows(), 1u) << c.file;
        EXPECT_EQ(dir.read(c.file), before) << c.file << " was changed";
    }
}

// The directory can be listed and entered but not written, so no database file can be made in it.
TEST(Ledger, AnUnwritableDirectoryTurnsItOff) {
    // Permission bits do not hold root back, so the opening would succeed and the checks would
    // fail for no fault of the ledger.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
    ScratchDir dir;
    fs::create_directories(dir.path() / "locked");
    ::chmod((dir.path() / "locked").c_str(), 0500);
    auto ledger = Ledger::open(settings_for(dir.path() / "locked" / "ledger.sqlite3"));
    EXPECT_FALSE(ledger->on());
    // Like the check before it, an EXPECT and not an ASSERT: a failure does not leave the function
    // early, and the directory gets its write permission back below.
    EXPECT_NE(ledger->off_reason().find("Permission denied"), std::string::npos) << ledger->off_reason();
    ::chmod((dir.path() / "locked").c_str(), 0700);
}

// Fills the queue while the writer is still waiting out its interval, so the number of rows
// dropped is exact and does not depend on timing.
TEST(Ledger, AFullQueueDropsNewRowsCountsThemAndSaysSoOnce) {
    ScratchDir dir;
    const auto file = dir.path() / "ledger.sqlite3";
    auto settings = settings_for(file);
    settings.queue_capacity = 2;
    settings.batch_interval = std::chrono::seconds(30);  // the writer takes nothing before the drain
    auto ledger = Ledger::open(settings);
    ASSERT_TRUE(ledger->on());
    logging::Capture capture;
    // The first two rows fill the queue and the other three are dropped, with a single log line
    // for all three.
    for (int i = 0; i < 5; ++i) ledger->record(sample_row(now_ms()));
    EXPECT_EQ(ledger->dropped_rows(), 3u);
    const auto errors = capture.messages("vestibar::ledger");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("queue is full"), std::string::npos) << errors[0];
    // Makes the writer take the two queued rows at once rather than after its thirty seconds.
    ledger->drain();
    EXPECT_EQ(count_rows(file), "2");
    // Rows after the drain are not kept either.
    ledger->record(sample_row(now_ms()));
    // Three rows dropped by the full queue and one recorded after the drain.
    EXPECT_EQ(ledger->dropped_rows(), 4u);
}

// Another program holds the file's write lock for three seconds, three times the busy wait: the rows wait
// and go in once it lets go, none dropped, and one WARN line says why they wait.
TEST(Ledger, ALockHeldForThreeSecondsLosesNoRow) {
    ScratchDir dir;
    const auto file = dir.path() / "ledger.sqlite3";
    auto ledger = Ledger::open(settings_for(file));
    ASSERT_TRUE(ledger->on());
    // Begun after the opening, so that the lines counted at the end come from the wait for the
    // lock.
    logging::Capture capture;
    sqlite3* holder = nullptr;
    ASSERT_EQ(::sqlite3_open(file.c_str(), &holder), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock straight away. A plain BEGIN would take none until its
    // first write, and the ledger would not have to wait at all.
    ASSERT_EQ(::sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ledger->record(sample_row(now_ms()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Comes in while the first row is still held up, so the writer has to keep the waiting row and
    // accept new ones as well.
    ledger->record(sample_row(now_ms()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    ::sqlite3_close(holder);
    // Recorded once the lock is free; the drain then has to bring all three rows into the file.
    ledger->record(sample_row(now_ms()));
    ledger->drain();
    EXPECT_EQ(ledger->dropped_rows(), 0u);
    EXPECT_EQ(count_rows(file), "3");
    // The sums agree with the rows, so the attempts that met the lock have not added a row twice.
    EXPECT_EQ(sql_value(file, "SELECT sum(requests) FROM usage_by_hour"), "3");
    EXPECT_EQ(sql_value(file, "SELECT sum(requests) FROM usage_by_quarter"), "3");
    const auto lines = capture.messages("vestibar::ledger");
    ASSERT_EQ(lines.size(), 1u) << lines[0] << "\n" << lines[1];
    EXPECT_NE(lines[0].find("locked by another program"), std::string::npos) << lines[0];
}

// The files deleted under the writer: it makes the ledger again at its path, keeps the rows that come after,
// and says so once.
TEST(Ledger, ADeletedLedgerIsMadeAgainAtItsPath) {
    ScratchDir dir;
    const auto file = dir.path() / "state" / "ledger.sqlite3";
    auto ledger = Ledger::open(settings_for(file));
    ASSERT_TRUE(ledger->on());
    logging::Capture capture;
    ledger->record(sample_row(now_ms(), "before"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The first row must be on disk before the files go, or it could be written to the new ledger
    // along with the later ones. Waiting with a drain would not do, because the ledger would take
    // no rows after it.
    while (count_rows(file) != "1" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(count_rows(file), "1");
    // Takes the directory along with the database, its log and its shared memory file, so the
    // writer has to make the directory again too.
    fs::remove_all(dir.path() / "state");
    ledger->record(sample_row(now_ms(), "after"));
    ledger->record(sample_row(now_ms(), "after"));
    ledger->drain();
    EXPECT_EQ(ledger->dropped_rows(), 0u);
    // The row recorded before the deletion went with the old file; the new one holds exactly the
    // two that came after.
    EXPECT_EQ(sql_value(file, "SELECT group_concat(model) FROM requests"), "after,after");
    EXPECT_EQ(sql_value(file, "PRAGMA user_version"), std::to_string(kLedgerSchemaVersion));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The file made again gets the same private mode as one made at the first opening.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto lines = capture.messages("vestibar::ledger");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("deleted or replaced"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(file.string()), std::string::npos) << lines[0];
}

// Processes started together on a ledger nobody has made yet: each opens it, none is left without one.
// Forked children, released at once, over several fresh files to meet the race.
TEST(Ledger, ProcessesMakingOneFreshLedgerAllHaveIt) {
    ScratchDir dir;
    constexpr int kRounds = 20, kProcesses = 3;
    for (int round = 0; round < kRounds; ++round) {
        const auto file = dir.path() / ("ledger-" + std::to_string(round) + ".sqlite3");
        // The pipe is the starting gate. A read on it blocks while any process holds the write end
        // open, so each child first closes the copy it inherited; when the parent closes the last
        // one, all the reads return 0 together.
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(gate[1]);
                char c;
                // Goes round again only when a signal interrupted the read. The end of the pipe
                // gives 0, which ends the loop.
                while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
                }
                // Opens the database layer directly, without a Ledger and its writer, so a child
                // does nothing but take part in the race to make the file. It leaves through
                // _exit, which skips destructors and exit handlers: the scratch directory and the
                // test run belong to the parent.
                auto db = LedgerDb::open_for_writing(file);
                if (!db) std::fprintf(stderr, "round %d: %s\n", round, db.error().c_str());
                ::_exit(db ? 0 : 1);
            }
            children.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);  // all children start now
        for (const pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            // A child that was killed by a signal fails here as well as one that could not open
            // the ledger and returned 1.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        EXPECT_EQ(sql_value(file, "PRAGMA user_version"), std::to_string(kLedgerSchemaVersion));
    }
}

// A burst of large rows grows the write-ahead log; once checkpointed, the next batch cuts it back to its
// limit instead of leaving it that large.
TEST(Ledger, TheWriteAheadLogShrinksAfterABurst) {
    ScratchDir dir;
    const auto file = dir.path() / "ledger.sqlite3";
    // SQLite names the write-ahead log after the database with "-wal" added to the whole file
    // name.
    const fs::path wal = file.string() + "-wal";
    auto ledger = Ledger::open(settings_for(file));
    ASSERT_TRUE(ledger->on());
    // Polls instead of draining, because the log has to be measured while the ledger still runs:
    // SQLite removes the file when the last connection closes. The result is false if the deadline
    // passes first.
    const auto wait_for_rows = [&](const char* n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (count_rows(file) != n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return count_rows(file) == n;
    };
    constexpr std::uintmax_t kLimit = 8 * 1024 * 1024;
    std::vector<LedgerRow> burst;
    // Twelve model names of 1 MiB each come to 12 MiB, well over the 8 MiB limit. The letters a to
    // l keep the names, and so the keys of the sums, apart. The rows are made before any is
    // recorded, so that they reach the queue close together.
    for (int i = 0; i < 12; ++i)
        burst.push_back(sample_row(now_ms(), std::string(1 << 20, static_cast<char>('a' + i))));
    for (auto& row : burst) ledger->record(std::move(row));
    ASSERT_TRUE(wait_for_rows("12"));
    EXPECT_GT(fs::file_size(wal), kLimit);
    // A checkpoint copies the pages into the database but leaves the log file at its size. The
    // file is cut when a later write starts the log over, which is why one more small row is
    // needed before it is measured again.
    ledger->record(sample_row(now_ms()));
    ASSERT_TRUE(wait_for_rows("13"));
    EXPECT_LE(fs::file_size(wal), kLimit);
}

// A ledger of the first schema, whose sums were by UTC day, has them by hour and quarter once opened, from its
// rows.
TEST(Ledger, AFirstSchemaLedgerIsMigratedToHourAndQuarterSums) {
    ScratchDir dir;
    const auto file = dir.path() / "ledger.sqlite3";
    constexpr std::int64_t hour = 60 * 60 * 1000;
    // Three hours back, five minutes into the hour. The second row, a minute later, shares both
    // the hour and the quarter; the third, two hours later, is still in the past.
    const auto t = (now_ms() / hour - 3) * hour + 5 * 60'000;  // two rows in one hour, one in another
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(::sqlite3_open(file.c_str(), &db), SQLITE_OK);
        // The usage_by_day table is left empty below, so the sums checked after the migration can
        // only have come from the rows. The application id marks the file as a ledger; without it
        // the file would be refused as foreign.
        const auto first_schema =
            "CREATE TABLE requests (time_ms INTEGER NOT NULL, endpoint TEXT NOT NULL, route TEXT NOT NULL,"
            " model TEXT NOT NULL, client TEXT NOT NULL, status INTEGER NOT NULL, input_tokens INTEGER NOT NULL,"
            " cached_input_tokens INTEGER NOT NULL, cache_write_tokens INTEGER NOT NULL, output_tokens INTEGER NOT"
            " NULL, reasoning_tokens INTEGER NOT NULL, own_us INTEGER NOT NULL, upstream_us INTEGER,"
            " local_fallback INTEGER NOT NULL, compressed_bytes INTEGER NOT NULL);"
            "CREATE INDEX requests_by_time ON requests (time_ms);"
            "CREATE TABLE usage_by_day (day INTEGER NOT NULL, endpoint TEXT NOT NULL, route TEXT NOT NULL,"
            " model TEXT NOT NULL, client TEXT NOT NULL, requests INTEGER NOT NULL, input_tokens INTEGER NOT NULL,"
            " cached_input_tokens INTEGER NOT NULL, cache_write_tokens INTEGER NOT NULL, output_tokens INTEGER NOT"
            " NULL, reasoning_tokens INTEGER NOT NULL, compressed_bytes INTEGER NOT NULL,"
            " PRIMARY KEY (day, endpoint, route, model, client)) WITHOUT ROWID;"
            "PRAGMA user_version = 1; PRAGMA application_id = " + std::to_string(kLedgerApplicationId) + ";";
        ASSERT_EQ(::sqlite3_exec(db, first_schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        for (const auto at : {t, t + 60'000, t + 2 * hour}) {
            const auto row = "INSERT INTO requests VALUES (" + std::to_string(at) +
                             ", '/v1/chat/completions', 'remote_only', 'gpt-4o', 'aider', 200, 1000, 400, 100, 50,"
                             " 20, 300, NULL, 0, 800)";
            ASSERT_EQ(::sqlite3_exec(db, row.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        }
        ::sqlite3_close(db);
    }
    auto ledger = Ledger::open(settings_for(file));
    ASSERT_TRUE(ledger->on()) << ledger->off_reason();
    ledger->drain();
    EXPECT_EQ(sql_value(file, "PRAGMA user_version"), std::to_string(kLedgerSchemaVersion));
    // The table of sums by day is gone, not merely unused.
    EXPECT_EQ(sql_value(file, "SELECT count(*) FROM sqlite_master WHERE name = 'usage_by_day'"), "0");
    // The first hour has two rows, so 2 requests, 2 * 1000 input tokens and 2 * 800 compressed
    // bytes; the hour two later has the single third row.
    EXPECT_EQ(sql_value(file, "SELECT group_concat(hour || ':' || requests || ':' || input_tokens || ':' ||"
                              " compressed_bytes, ' ') FROM usage_by_hour"),
              std::to_string(t / hour) + ":2:2000:1600 " + std::to_string(t / hour + 2) + ":1:1000:800");
    constexpr std::int64_t quarter = hour / 4;
    // Minutes 5 and 6 fall in the same quarter of the hour, and two hours later is eight quarters
    // later.
    EXPECT_EQ(sql_value(file, "SELECT group_concat(quarter || ':' || requests, ' ') FROM usage_by_quarter"),
              std::to_string(t / quarter) + ":2 " + std::to_string(t / quarter + 8) + ":1");
}

// Every row and column of a ledger, and its sums, one line each, in a fixed order: the same before and after a
// migration.
std::string everything(const fs::path& file) {
    std::string out;
    // The requests query works before and after a migration because the view has the column names
    // of the old table. Sorting by the text of the line hides any change in storage order. The
    // ifnull is needed because one NULL would make the whole line NULL, and group_concat leaves
    // NULLs out, so the row would vanish from the comparison unnoticed.
    for (const auto* sql :
         {"SELECT group_concat(line, ';') FROM (SELECT time_ms || ',' || endpoint || ',' || route || ',' || model ||"
          " ',' || client || ',' || status || ',' || input_tokens || ',' || cached_input_tokens || ',' ||"
          " cache_write_tokens || ',' || output_tokens || ',' || reasoning_tokens || ',' || own_us || ',' ||"
          " ifnull(upstream_us, 'null') || ',' || local_fallback || ',' || compressed_bytes AS line FROM requests"
          " ORDER BY line)",
          "SELECT group_concat(line, ';') FROM (SELECT hour || ',' || endpoint || ',' || route || ',' || model || ','"
          " || client || ',' || requests || ',' || input_tokens || ',' || cached_input_tokens || ',' ||"
          " cache_write_tokens || ',' || output_tokens || ',' || reasoning_tokens || ',' || compressed_bytes AS line"
          " FROM usage_by_hour ORDER BY line)",
          "SELECT group_concat(line, ';') FROM (SELECT quarter || ',' || endpoint || ',' || route || ',' || model ||"
          " ',' || client || ',' || requests || ',' || input_tokens || ',' || cached_input_tokens || ',' ||"
          " cache_write_tokens || ',' || output_tokens || ',' || reasoning_tokens || ',' || compressed_bytes AS line"
          " FROM usage_by_quarter ORDER BY line)"})
        out += sql_value(file, sql) + "\n";
    return out;
}

// A ledger of the second schema keeps every row (two at the same ms, one without an upstream time, more than a
// batch's worth in one quarter) and its sums as they were, those whose rows are gone too; the writer and the
// report go on with it.
TEST(Ledger, ASecondSchemaLedgerIsMigratedWithEveryRowAndSum) {
    ScratchDir dir;
    const auto file = dir.path() / "ledger.sqlite3";
    constexpr std::int64_t quarter = 15 * 60 * 1000;
    // The start of a quarter, eight quarters back, so offsets from t stay in a known quarter and
    // even t + 6 quarters is in the past.
    const auto t = (now_ms() / quarter - 8) * quarter;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(::sqlite3_open(file.c_str(), &db), SQLITE_OK);
        std::string sums;
        // Each text holds the table's name and its period column around the bracket. The part
        // after the bracket, "hour" or "quarter", is cut out again below for the primary key.
        for (const char* table : {"usage_by_hour (hour", "usage_by_quarter (quarter"})
            sums += std::string("CREATE TABLE ") + table +
                    " INTEGER NOT NULL, endpoint TEXT NOT NULL, route TEXT NOT NULL, model TEXT NOT NULL, client TEXT"
                    " NOT NULL, requests INTEGER NOT NULL, input_tokens INTEGER NOT NULL, cached_input_tokens INTEGER"
                    " NOT NULL, cache_write_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL, reasoning_tokens"
                    " INTEGER NOT NULL, compressed_bytes INTEGER NOT NULL, PRIMARY KEY (" +
                    std::string(table).substr(std::string(table).find('(') + 1) +
                    ", endpoint, route, model, client)) WITHOUT ROWID;";
        const auto second_schema =
            "CREATE TABLE requests (time_ms INTEGER NOT NULL, endpoint TEXT NOT NULL, route TEXT NOT NULL,"
            " model TEXT NOT NULL, client TEXT NOT NULL, status INTEGER NOT NULL, input_tokens INTEGER NOT NULL,"
            " cached_input_tokens INTEGER NOT NULL, cache_write_tokens INTEGER NOT NULL, output_tokens INTEGER NOT"
            " NULL, reasoning_tokens INTEGER NOT NULL, own_us INTEGER NOT NULL, upstream_us INTEGER,"
            " local_fallback INTEGER NOT NULL, compressed_bytes INTEGER NOT NULL);"
            "CREATE INDEX requests_by_time ON requests (time_ms);" + sums +
            "PRAGMA user_version = 2; PRAGMA application_id = " + std::to_string(kLedgerApplicationId) + ";";
        ASSERT_EQ(::sqlite3_exec(db, second_schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        const auto t0 = std::to_string(t);
        // The recursive query counts i from 0 to 1204, giving 1205 rows 700 ms apart. The last is
        // 842800 ms after t, inside the quarter's 900000 ms, so one quarter holds more rows than a
        // batch may. A further row shares the first one's time and another lies five quarters
        // later: 1207 in all. The sums are then formed from these rows, the hours from the
        // quarters.
        const auto rows =
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1204)"
            " INSERT INTO requests SELECT " + t0 + " + i * 700, '/v1/chat/completions', 'remote_only',"
            " CASE WHEN i % 2 THEN 'gpt-4o' ELSE 'claude-haiku-4-5' END, 'claude-cli', 200, 1000 + i, 400, 0, 50, 0,"
            " 300, CASE WHEN i % 5 THEN 25000 + i END, i % 7 = 0, i FROM n;"
            "INSERT INTO requests VALUES (" + t0 + ", '/v1/messages', 'local_only', 'gpt-4o', 'aider', 200, 9, 0, 0,"
            " 1, 0, 2, NULL, 1, 0);"
            "INSERT INTO requests VALUES (" + std::to_string(t + 5 * quarter) + ", '/v1/responses', 'bypass', 'gpt-5',"
            " 'codex_cli_rs', 502, 0, 0, 0, 0, 0, 7, 30000, 0, 0);"
            "INSERT INTO usage_by_quarter SELECT time_ms / 900000, endpoint, route, model, client, count(*),"
            " sum(input_tokens), sum(cached_input_tokens), sum(cache_write_tokens), sum(output_tokens),"
            " sum(reasoning_tokens), sum(compressed_bytes) FROM requests GROUP BY 1, 2, 3, 4, 5;"
            "INSERT INTO usage_by_hour SELECT quarter / 4, endpoint, route, model, client, sum(requests),"
            " sum(input_tokens), sum(cached_input_tokens), sum(cache_write_tokens), sum(output_tokens),"
            " sum(reasoning_tokens), sum(compressed_bytes) FROM usage_by_quarter GROUP BY 1, 2, 3, 4, 5;"
            // Sums whose rows were deleted for their age, and a key only they name.
            "INSERT INTO usage_by_hour VALUES (" + std::to_string(t / (4 * quarter) - 30) + ", '/v1/chat/completions',"
            " 'remote_only', 'gpt-4', 'aider', 3, 30, 0, 0, 3, 0, 0);";
        ASSERT_EQ(::sqlite3_exec(db, rows.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << ::sqlite3_errmsg(db);
        ::sqlite3_close(db);
    }
    const auto before = everything(file);
    // Makes sure there are lines to compare: two empty texts would also be equal, and the check
    // after the migration would prove nothing.
    ASSERT_NE(before.find(";"), std::string::npos) << before;
    auto migrated = Ledger::open(settings_for(file));
    ASSERT_TRUE(migrated->on()) << migrated->off_reason();
    migrated->drain();
    EXPECT_EQ(everything(file), before);
    EXPECT_EQ(sql_value(file, "PRAGMA user_version"), std::to_string(kLedgerSchemaVersion));
    EXPECT_EQ(sql_value(file, "SELECT count(*) FROM sqlite_master WHERE name = 'requests_by_time'"), "0");
    // The table of single rows has become a view over request_batches, so queries written against
    // requests go on working.
    EXPECT_EQ(sql_value(file, "SELECT type FROM sqlite_master WHERE name = 'requests'"), "view");
    // The 1205 rows of the first quarters are in batches of at most 1000, each under its newest row's time.
    EXPECT_EQ(sql_value(file, "SELECT max(json_array_length(rows)) FROM request_batches"), "1000");
    // A batch's id is a time in ms times 1000000 plus a small number, and a row stores its time as
    // an offset from its quarter's start. For the id 1805000000000 the quarter is 2, starting at
    // 1800000 ms; a row with offset 5000 is at 1805000, not later than the id's own 1805000.
    // Counted here are the rows later than their batch's id, and there must be none.
    EXPECT_EQ(sql_value(file, "SELECT count(*) FROM request_batches b, json_each(b.rows) r WHERE b.id / 900000000000"
                              " * 900000 + json_extract(r.value, '$[0]') > b.id / 1000000"),
              "0");
    auto ledger = Ledger::open(settings_for(file));
    // Goes into a quarter without rows so far, and shows that the writer can add to a migrated
    // file: 1207 rows and this one make 1208.
    ledger->record(sample_row(t + 6 * quarter, "after"));
    ledger->drain();
    EXPECT_EQ(count_rows(file), "1208");
    auto query = usage_query({"2000-01-01", "2100-01-01", "model", std::nullopt}, now_ms());
    ASSERT_TRUE(query.ok());
    auto report = read_usage(file, *query, {});
    ASSERT_TRUE(report.ok()) << report.error();
    // The 1207 migrated rows, the new one and the 3 requests that exist only in the hourly sums.
    // For a span this wide the report therefore has to read the sums; counting rows would give
    // 1208.
    EXPECT_EQ(report->totals.requests, 1211u);  // the sums of the deleted rows too
}

// A batch's key stays within its rows' quarter, after every key written before in that quarter, whatever the rows'
// times: a run after another that wrote later rows, and processes writing at once, as the report finds them.
TEST(Ledger, BatchKeysStayUniqueAndInTheirQuarterAcrossRunsAndProcesses) {
    ScratchDir dir;
    const auto file = dir.path() / "ledger.sqlite3";
    constexpr std::int64_t quarter = 15 * 60 * 1000;
    // One minute into the quarter two before the present one, so the small offsets below stay
    // inside it.
    const auto t = (now_ms() / quarter - 2) * quarter + 60'000;
    // Each pass opens and closes a ledger of its own, so the next key has to be worked out from
    // what the file holds, not from anything kept in memory.
    for (const auto at : {t + 5000, t + 10, t + 10}) {  // a run writing earlier rows than the one before
        auto ledger = Ledger::open(settings_for(file));
        ASSERT_TRUE(ledger->on()) << ledger->off_reason();
        ledger->record(sample_row(at, "run"));
        ledger->drain();
    }
    // The first run's key is its row's time, t + 5000, times 1000000. The later runs' rows are
    // from t + 10, which would sort before it, so their keys instead follow the greatest one in
    // the quarter: one more, then two more.
    EXPECT_EQ(sql_value(file, "SELECT group_concat(id - " + std::to_string((t + 5000) * 1'000'000) +
                                  ") FROM (SELECT id FROM request_batches ORDER BY id)"),
              "0,1,2");
    constexpr int kProcesses = 3, kRows = 200;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // No ledger is open in the parent at this point, as those of the loop above are destroyed.
        // Each child opens its own, since neither a writer thread nor an SQLite connection can be
        // carried over a fork.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto settings = settings_for(file);
            settings.batch_interval = std::chrono::milliseconds(1);
            auto ledger = Ledger::open(settings);
            for (int i = 0; i < kRows; ++i) {
                // All three processes write the same 200 times, from 100 ms before t + 2 quarters
                // to 99 ms after it, so their batches compete for the same keys. The 1 ms interval
                // and the short pauses spread the rows over many batches.
                ledger->record(sample_row(t + 2 * quarter - 100 + i, "p" + std::to_string(p)));
                if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // The rows must be on disk before the child leaves, because _exit runs no destructor
            // that could still write them.
            ledger->drain();
            ::_exit(ledger->on() && ledger->dropped_rows() == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(count_rows(file), std::to_string(3 + kProcesses * kRows));
    // The same check of row times against batch ids as after the migration, now with ids that were
    // moved on to stay unique.
    EXPECT_EQ(sql_value(file, "SELECT count(*) FROM request_batches b, json_each(b.rows) r WHERE b.id / 900000000000"
                              " * 900000 + json_extract(r.value, '$[0]') > b.id / 1000000"),
              "0");
    // Rows 0 to 99 of each process lie before t + 2 quarters. The pattern leaves out the three
    // rows of the runs above, whose model is "run".
    EXPECT_EQ(sql_value(file, "SELECT count(*) FROM requests WHERE time_ms < " + std::to_string(t + 2 * quarter) +
                              " AND model LIKE 'p%'"),
              std::to_string(kProcesses * 100));
    auto query = usage_query({"2000-01-01", "2100-01-01", "model", std::nullopt}, now_ms());
    ASSERT_TRUE(query.ok());
    auto report = read_usage(file, *query, {});
    ASSERT_TRUE(report.ok()) << report.error();
    // The wide span finds the three rows of the runs and the 600 of the processes.
    EXPECT_EQ(report->totals.requests, static_cast<std::uint64_t>(3 + kProcesses * kRows));
    // Read row by row: a span inside the quarters of the processes' rows.
    query = usage_query({zone_time_text(t + 2 * quarter - 100, TimeZone()),
                         zone_time_text(t + 2 * quarter + 50, TimeZone()), "model", std::nullopt},
                        now_ms());
    ASSERT_TRUE(query.ok()) << query.error().message;
    report = read_usage(file, *query, {});
    ASSERT_TRUE(report.ok()) << report.error();
    // The span starts at row 0 and ends 150 ms later, with the end itself not included: row 149
    // counts and row 150, exactly at the end, does not. That makes 150 rows for each of the three
    // processes.
    EXPECT_EQ(report->totals.requests, static_cast<std::uint64_t>(kProcesses * 150));
}

// An idle ledger holds no connection (SQLite removes the log when the last one closes); its file deleted meanwhile
// is made again at the first rows, and said so, as one deleted while written.
TEST(Ledger, AnIdleLedgerOpensItsFileWithTheFirstRows) {
    ScratchDir dir;
    const auto file = dir.path() / "state" / "ledger.sqlite3";
    const fs::path wal = file.string() + "-wal";
    auto ledger = Ledger::open(settings_for(file));
    ASSERT_TRUE(ledger->on()) << ledger->off_reason();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a few batch intervals with nothing
    // The opening made the file, but with nothing to write the connection was closed again, which
    // is why the database is there and its log is not.
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(wal));
    logging::Capture capture;
    // Nothing holds the file open now, so the writer has to notice the loss when it opens the path
    // again, not through a connection it kept.
    fs::remove_all(dir.path() / "state");
    ledger->record(sample_row(now_ms(), "first"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count_rows(file) != "1" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count_rows(file), "1");
    // Looked at before the drain: the log's presence shows that the writer has kept its connection
    // after the first rows.
    EXPECT_TRUE(fs::exists(wal));
    ledger->drain();
    EXPECT_EQ(ledger->dropped_rows(), 0u);
    const auto lines = capture.messages("vestibar::ledger");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("deleted or replaced"), std::string::npos) << lines[0];
}

// Uses two runs on one file: the first writes an old and a recent row, the second opens it with a
// shorter retention.
TEST(Ledger, RowsOlderThanTheRetentionAreDeletedWhenTheWriterStarts) {
    ScratchDir dir;
    const auto file = dir.path() / "ledger.sqlite3";
    constexpr std::int64_t day = 24 * 60 * 60 * 1000;
    {
        // The default settings keep even the row from ten days ago, as the count of 2 below
        // confirms, so its later loss is due to retain_days.
        auto ledger = Ledger::open(settings_for(file));
        ledger->record(sample_row(now_ms() - 10 * day, "old"));
        ledger->record(sample_row(now_ms() - 2 * day, "recent"));
        ledger->drain();
    }
    EXPECT_EQ(count_rows(file), "2");
    auto settings = settings_for(file);
    settings.retain_days = 5;
    // No row is recorded in this run, so the deletion cannot depend on a batch being written. The
    // drain waits until the writer is done before the file is read.
    Ledger::open(settings)->drain();
    // With five days kept, the row from ten days ago goes and the one from two days ago stays. The
    // old row's sums have to go from both tables as well.
    EXPECT_EQ(sql_value(file, "SELECT group_concat(model) FROM requests"), "recent");
    EXPECT_EQ(sql_value(file, "SELECT group_concat(model) FROM usage_by_hour"), "recent");
    EXPECT_EQ(sql_value(file, "SELECT group_concat(model) FROM usage_by_quarter"), "recent");
}

TEST(Ledger, CostCountersAddUpPricedRowsSentUpstreamOnly) {
    ScratchDir dir;
    auto settings = settings_for(dir.path() / "ledger.sqlite3");
    // Prices are per million tokens. As the sum below shows, the second is for output and the
    // third for cached input; uncached input and cache writes both cost 1 here.
    settings.prices["gpt-4o"] = ModelPrice{1.0, 2.0, 0.5, 1.0, ""};
    auto ledger = Ledger::open(settings);
    ledger->record(sample_row(now_ms(), "gpt-4o"));
    ledger->record(sample_row(now_ms(), "gpt-4o", "local_only"));  // answered here: free
    ledger->record(sample_row(now_ms(), "unpriced"));
    ledger->drain();
    const auto costs = ledger->cost_by_model();
    // The model without a price gets no entry at all, not one of zero.
    ASSERT_EQ(costs.size(), 1u);
    EXPECT_EQ(costs[0].first, "gpt-4o");
    // (500 * 1 + 400 * 0.5 + 100 * 1 + 50 * 2) / 1e6
    EXPECT_NEAR(costs[0].second, 900e-6, 1e-12);
}

}  // namespace
}  // namespace vestibar
