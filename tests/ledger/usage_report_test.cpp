/*
 * Follows a usage report from its query text to its printed forms: usage_query turns parameters
 * into a span and grouping keys, read_usage sums a ledger file over them, and the JSON, CSV and
 * table printers write the result. Tests that need rows record them through a Ledger in a scratch
 * directory and drain it before reading the file; tests of the printers alone fill a UsageReport
 * by hand. The current time is passed in as a constant, so ages and default spans give the same
 * instants on every run.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include <boost/json.hpp>

#include "ledger/ledger.hpp"
#include "ledger/usage_report.hpp"
#include "ledger/ledger_test_support.hpp"
#include "support/scratch_dir.hpp"

namespace vestibar {
namespace {

using test::sample_row;
using test::ScratchDir;

// 64 bits wide on purpose: 30 * kDay is 2,592,000,000, too much for a 32-bit int. It is a fixed 24
// hours, not a local day, which may be shorter or longer.
constexpr std::int64_t kDay = 24 * 60 * 60 * 1000;
// 2026-12-17T12:00:00Z
constexpr std::int64_t kNow = 1797508800000;

// nullopt stands for a parameter that was not given, which takes its default; an empty string is a
// given value, and for by and tz it is refused.
UsageParams params(std::optional<std::string> since, std::optional<std::string> until = std::nullopt,
                   std::optional<std::string> by = std::nullopt, std::optional<std::string> tz = std::nullopt) {
    return UsageParams{std::move(since), std::move(until), std::move(by), std::move(tz)};
}

TEST(UsageQuery, ReadsDatesTimesAndAges) {
    struct Case {
        UsageParams params;
        std::int64_t since_ms, until_ms;
        std::vector<UsageKey> keys;
    };
    constexpr std::int64_t hour = 60 * 60 * 1000;
    // The start of 2026-12-17 in UTC, from which the expected dates are counted: 2026-12-01 is 16
    // days earlier.
    const std::int64_t midnight = kNow - 12 * hour;
    // An until date reaches to the end of its day, even past kNow: 2026-12-17 gives midnight +
    // kDay, 12 hours after it. Kolkata is 5.5 hours ahead of UTC, so both ends of its dates move
    // back by 11 * hour / 2. 10:30:00.250+02:00 is 08:30:00.250Z, which leaves a span of 250 ms.
    const Case cases[] = {
        {params(std::nullopt), kNow - 30 * kDay, kNow, {UsageKey::model}},
        {params("7d", std::nullopt, "day,model"), kNow - 7 * kDay, kNow, {UsageKey::day, UsageKey::model}},
        {params("24h", "0h", "client,route,endpoint"), kNow - kDay, kNow,
         {UsageKey::client, UsageKey::route, UsageKey::endpoint}},
        // A date: since from its start, until to its end.
        {params("2026-12-01", "2026-12-17"), midnight - 16 * kDay, midnight + kDay, {UsageKey::model}},
        {params("2026-12-17T08:30:00Z", "2026-12-17T10:30:00.250+02:00"), midnight + 8 * hour + 30 * 60000,
         midnight + 8 * hour + 30 * 60000 + 250, {UsageKey::model}},
        // Without since, the 30 days end at until.
        {params(std::nullopt, "2026-11-30"), midnight - 46 * kDay, midnight - 16 * kDay, {UsageKey::model}},
        // Dates in the zone asked for; times and ages as they are.
        {params("2026-12-01", "2026-12-17", "day", "Asia/Kolkata"), midnight - 16 * kDay - 11 * hour / 2,
         midnight + kDay - 11 * hour / 2, {UsageKey::day}},
        {params("2026-12-17T08:30:00Z", "1h", std::nullopt, "America/New_York"), midnight + 8 * hour + 30 * 60000,
         kNow - hour, {UsageKey::model}},
    };
    for (const auto& c : cases) {
        auto q = usage_query(c.params, kNow);
        ASSERT_TRUE(q.ok()) << c.params.since.value_or("-") << " " << q.error().message;
        EXPECT_EQ(q->since_ms, c.since_ms) << c.params.since.value_or("-");
        EXPECT_EQ(q->until_ms, c.until_ms) << c.params.until.value_or("-");
        // The keys keep the order in which they were asked for, since that order also sets the
        // columns and the sorting of the report.
        EXPECT_EQ(q->by, c.keys);
        EXPECT_EQ(q->zone.name(), c.params.tz.value_or("UTC"));
    }
}

TEST(UsageQuery, ABadParameterIsNamedInTheMessage) {
    struct Case {
        UsageParams params;
        const char* message_start;
    };
    // Ages count back from kNow, so since 1d and until 2d are the wrong way round: 16 December
    // 12:00 against 15 December 12:00. The message writes the instant in the zone asked for,
    // 17:30+05:30 in Kolkata. An empty by, or an empty entry after a comma, is an error and does
    // not fall back to the default.
    const Case cases[] = {
        {params("yesterday"), "since: expected a date"},
        {params("2026-02-30"), "since: expected a date"},
        {params("7w"), "since: expected"},
        {params("-3d"), "since: expected"},
        {params(std::nullopt, "2026-12-17T25:00:00Z"), "until: expected"},
        {params(std::nullopt, "2026-12-17T08:00:00"), "until: expected"},  // no zone
        {params("2026-12-17T08:00:00 01:00"), "since: expected"},          // a blank for the sign
        {params("1d", "2d"), "since: 2026-12-16T12:00:00Z is not before until"},
        {params("1d", "2d", std::nullopt, "Asia/Kolkata"), "since: 2026-12-16T17:30:00+05:30 is not before until"},
        {params(std::nullopt, std::nullopt, "week"), "by: expected a comma list"},
        {params(std::nullopt, std::nullopt, ""), "by: expected a comma list"},
        {params(std::nullopt, std::nullopt, "model,"), "by: expected a comma list"},
        {params(std::nullopt, std::nullopt, "model,day,model"), "by: model is named twice"},
        {params(std::nullopt, std::nullopt, std::nullopt, "Mars/Olympus"), "tz: unknown time zone \"Mars/Olympus\""},
        {params(std::nullopt, std::nullopt, std::nullopt, "../../etc/passwd"), "tz: unknown time zone"},
        {params(std::nullopt, std::nullopt, std::nullopt, ""), "tz: unknown time zone"},
    };
    for (const auto& c : cases) {
        auto q = usage_query(c.params, kNow);
        ASSERT_FALSE(q.ok()) << c.message_start;
        // Only the start is compared: it must name the parameter at fault, while the rest of the
        // wording may change.
        EXPECT_TRUE(q.error().message.starts_with(c.message_start)) << q.error().message;
    }
}

// Gives its tests a small ledger with known rows and a price for one of the two models in it.
// SetUp writes the file, and report reads it back by path with a fresh query, so what is tested is
// what reached the file. The figures expected in the tests follow from these rows and this price;
// a change to either, or to sample_row, changes them all.
class UsageReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        LedgerSettings settings;
        settings.path = dir_.path() / "ledger.sqlite3";
        auto ledger = Ledger::open(settings);
        // A fatal failure here keeps the test body from running on a ledger that did not open.
        ASSERT_TRUE(ledger->on());
        // sample_row has no parameter for the client, so it is set afterwards; the token counts
        // stay the same in all rows: 1000 input, of which 400 cached and 100 written to the cache,
        // and 50 output.
        auto row = [](std::int64_t at, std::string model, std::string route, std::string client) {
            auto r = sample_row(at, std::move(model), std::move(route));
            r.client = std::move(client);
            return r;
        };
        // Four rows fall inside the default 30 days, two on 15 December and two on 16 December. Of
        // the three for gpt-4o, one was answered locally.
        ledger->record(row(kNow - 2 * kDay, "gpt-4o", "remote_only", "claude-cli"));
        ledger->record(row(kNow - 2 * kDay, "gpt-4o", "local_only", "opencode"));
        ledger->record(row(kNow - 1 * kDay, "gpt-4o", "remote_only", "opencode"));
        ledger->record(row(kNow - 1 * kDay, "mystery", "remote_only", "claude-cli"));
        ledger->record(row(kNow - 40 * kDay, "gpt-4o", "remote_only", "claude-cli"));  // outside the span
        // Comes after the last record and before any read of the file.
        ledger->drain();
        // Dollars per million tokens, in the order input, output, cached input, cache write. The
        // model "mystery" is left out so that unpriced requests occur.
        prices_["gpt-4o"] = ModelPrice{2.0, 10.0, 0.5, 3.0, "2025-08"};
    }

    // Reads the default span, the 30 days up to kNow, grouped by the given keys. If the read
    // fails, the test is already marked as failed and an empty report is returned, so callers that
    // index rows must check the size or rely on the set-up.
    UsageReport report(std::string by) {
        auto q = usage_query(params(std::nullopt, std::nullopt, std::move(by)), kNow);
        EXPECT_TRUE(q.ok());
        auto r = read_usage(dir_.path() / "ledger.sqlite3", *q, prices_);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : UsageReport{};
    }

    ScratchDir dir_;
    PriceTable prices_;
};

TEST_F(UsageReportTest, GroupsPricesAndTotalsTheSpan) {
    const auto r = report("model");
    // Parsed and not compared as text, so costs are checked as numbers whatever way they are
    // written.
    const auto json = boost::json::parse(usage_json(r));
    const auto& rows = json.at("rows").as_array();
    ASSERT_EQ(rows.size(), 2u);
    const auto& priced = rows[0].as_object();
    EXPECT_EQ(priced.at("model"), "gpt-4o");
    EXPECT_EQ(priced.at("requests"), 3);
    // Three rows of 1000. Cached and cache-write tokens are part of this count, not on top of it,
    // which is why the cost below charges only 1000 - 400 - 100 = 500 at the full input price.
    EXPECT_EQ(priced.at("input_tokens"), 3000);
    EXPECT_EQ(priced.at("cached_input_tokens"), 1200);
    EXPECT_EQ(priced.at("cache_write_input_tokens"), 300);
    EXPECT_EQ(priced.at("output_tokens"), 150);
    EXPECT_EQ(priced.at("reasoning_tokens"), 60);
    // Two rows sent upstream: (500*2 + 400*0.5 + 100*3 + 50*10) / 1e6 each; the local one costs nothing.
    EXPECT_DOUBLE_EQ(priced.at("cost_usd").as_double(), 2 * 2000e-6);
    const auto& saved = priced.at("saved_usd").as_object();
    // A cached token costs 0.5 in place of 2.0, so 1.5 per million is saved on 400 tokens in each
    // of the two rows sent upstream. The local row adds nothing here, as its whole price counts as
    // saved by local.
    EXPECT_DOUBLE_EQ(saved.at("cache").as_double(), 2 * 400 * 1.5e-6);
    // What the local row would have cost upstream: the same 0.002 as each of the others.
    EXPECT_DOUBLE_EQ(saved.at("local").as_double(), 2000e-6);
    // The 800 compressed bytes of a row count as 200 tokens, four bytes to a token, at the input
    // price of 2 per million. Again only the two upstream rows count.
    EXPECT_DOUBLE_EQ(saved.at("compression").as_double(), 2 * 200 * 2e-6);

    const auto& unpriced = rows[1].as_object();
    EXPECT_EQ(unpriced.at("model"), "mystery");
    // Null and not 0, so that an unknown cost is not taken for a free request.
    EXPECT_TRUE(unpriced.at("cost_usd").is_null());
    EXPECT_EQ(unpriced.at("unpriced_requests"), 1);

    const auto& totals = json.at("totals").as_object();
    EXPECT_EQ(totals.at("requests"), 4);
    // The unpriced request counts in the totals' requests but adds nothing to their cost, which
    // stays a number as long as some requests have a price.
    EXPECT_DOUBLE_EQ(totals.at("cost_usd").as_double(), 4000e-6);
    EXPECT_EQ(json.at("by"), boost::json::array({"model"}));
    EXPECT_EQ(json.at("until"), "2026-12-17T12:00:00Z");
    // Thirty days before until, the span used when no since is given.
    EXPECT_EQ(json.at("since"), "2026-11-17T12:00:00Z");
}

TEST_F(UsageReportTest, GroupsByDayAndClientInKeyOrder) {
    const auto r = report("day,client");
    std::vector<std::vector<std::string>> keys;
    for (const auto& row : r.rows) keys.push_back(row.keys);
    // Sorted by the first key and then by the second, in the order of the by list, and not in the
    // order of recording: on 15 December claude-cli comes before opencode, and both before any row
    // of the 16th.
    EXPECT_EQ(keys, (std::vector<std::vector<std::string>>{{"2026-12-15", "claude-cli"},
                                                           {"2026-12-15", "opencode"},
                                                           {"2026-12-16", "claude-cli"},
                                                           {"2026-12-16", "opencode"}}));
    // A row mixing a priced and an unpriced model costs what the priced one did.
    EXPECT_EQ(r.rows[2].figures.unpriced_requests, 1u);
    // The claude-cli group of 16 December holds just the "mystery" request, so nothing in it has a
    // price.
    EXPECT_EQ(r.rows[2].figures.priced_requests, 0u);
}

TEST_F(UsageReportTest, TableAndCsvHoldTheSameFigures) {
    const auto r = report("route");
    const auto csv = usage_csv(r);
    // The whole text is pinned, with its column order, CRLF line ends and six decimals for money.
    // remote_only has two priced rows at 0.002 each and the unpriced one, hence 0.004000 next to a
    // 1 for unpriced_requests.
    EXPECT_EQ(csv,
              "route,requests,input_tokens,cached_input_tokens,cache_write_input_tokens,output_tokens,"
              "reasoning_tokens,cost_usd,unpriced_requests,saved_cache_usd,saved_local_usd,saved_compression_usd\r\n"
              "local_only,1,1000,400,100,50,20,0.000000,0,0.000000,0.002000,0.000000\r\n"
              "remote_only,3,3000,1200,300,150,60,0.004000,1,0.001200,0.000000,0.000800\r\n"
              "total,4,4000,1600,400,200,80,0.004000,1,0.001200,0.002000,0.000800\r\n");
    // The table rounds for reading: 0.004 dollars show as 0.00 and 1000 tokens as 1.00k, while
    // counts below a thousand stay whole. The star marks each cost that leaves out unpriced
    // requests, and the last line says how many there are. The saved column is the sum of the
    // three kinds that the CSV lists apart.
    EXPECT_EQ(usage_table(r),
              "Usage from 2026-11-17T12:00:00Z until 2026-12-17T12:00:00Z (UTC)\n"
              "route        requests  input  cached  cache-w  output  cost $  saved $\n"
              "local_only          1  1.00k     400      100      50    0.00     0.00\n"
              "remote_only         3  3.00k   1.20k      300     150   0.00*     0.00\n"
              "total               4  4.00k   1.60k      400     200   0.00*     0.00\n"
              "* 1 requests of models without a price are not in the cost\n");
}

// What the service answers is printed as the file would have been: the same report back from its JSON.
TEST_F(UsageReportTest, AReportReadBackFromItsJsonPrintsTheSame) {
    // One, two and three keys, so that the row keys are also put back in their right order.
    for (const char* by : {"model", "day,client", "route,endpoint,model"}) {
        const auto r = report(by);
        const auto back = usage_report_from_json(usage_json(r));
        ASSERT_TRUE(back.ok()) << back.error();
        // All three forms are compared, because a figure that the table rounds or leaves out, such
        // as reasoning tokens, would be missed by the table alone.
        EXPECT_EQ(usage_json(*back), usage_json(r)) << by;
        EXPECT_EQ(usage_table(*back), usage_table(r)) << by;
        EXPECT_EQ(usage_csv(*back), usage_csv(r)) << by;
    }
    // No JSON at all, JSON of the wrong kind, missing fields, and a row and totals without figures
    // must each give an error and not a report full of zeros.
    for (const char* broken : {"", "[]", R"({"since":"2026-11-17T12:00:00Z"})",
                               R"({"since":"2026-11-17T12:00:00Z","until":"2026-12-17T12:00:00Z","tz":"UTC",)"
                               R"("by":["model"],"rows":[{"model":"x"}],"totals":{}})"})
        EXPECT_FALSE(usage_report_from_json(broken).ok()) << broken;
}

// Model and client names are whatever clients sent: in the table they cannot drive the terminal, in CSV a
// spreadsheet does not take them for formulas.
TEST(UsageReport, NamesAreEscapedInTheTableAndDefusedInCsv) {
    // Filled by hand, since only the names matter; each row needs as many keys as the query has.
    UsageReport r;
    r.query.by = {UsageKey::model};
    for (const char* model : {"=HYPERLINK(\"http://x\",\"y\")", "+1", "-2", "@SUM(A1)", "\tcell", "\rcell",
                              "red\x1b[31m", "bell\x07", "plain-model"})
        r.rows.push_back({{model}, {}});
    const auto csv = usage_csv(r);
    // A leading =, +, -, @, tab or carriage return gets an apostrophe in front. Cells that hold
    // quotes, commas or a carriage return are then quoted as well, with inner quotes doubled, so
    // the apostrophe ends up inside the quotes. The \n in front shows that the cell opens its
    // line.
    for (const char* cell : {"\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",", "\n'+1,", "\n'-2,", "\n'@SUM(A1),",
                             "\n'\tcell,", "\n\"'\rcell\",", "\nplain-model,"})
        EXPECT_NE(csv.find(cell), std::string::npos) << cell << "\n" << csv;
    const auto table = usage_table(r);
    // Raw escape, bell and carriage return bytes must not reach the output, whatever the name
    // holds.
    EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
    EXPECT_EQ(table.find('\x07'), std::string::npos) << table;
    EXPECT_EQ(table.find('\r'), std::string::npos) << table;
    // The escapes are visible text, and the blank after each shows that the cell ends there and
    // nothing was cut off.
    for (const char* cell : {"red\\u{1b}[31m ", "bell\\u{7} ", "\\tcell "})
        EXPECT_NE(table.find(cell), std::string::npos) << cell << "\n" << table;
}

// A month of a busy agent by day and model fits a 100-column terminal; a name too long for it is cut.
TEST(UsageReport, TheTableFitsAHundredColumns) {
    UsageReport r;
    r.query.by = {UsageKey::day, UsageKey::model};
    UsageFigures busy;
    busy.requests = 123456;
    busy.input_tokens = 98'765'432'101;
    busy.cached_input_tokens = 87'654'321'012;
    busy.cache_write_input_tokens = 1'234'567'890;
    busy.output_tokens = 987'654'321;
    // Keeps priced and unpriced adding up to requests. The one unpriced request brings the star
    // into the cost column, which makes it a character wider.
    busy.priced_requests = busy.requests - 1;
    busy.unpriced_requests = 1;
    busy.cost_usd = 12345.678;
    busy.saved_usd = {900.0, 80.0, 7.65};
    // A long dated name that must stay whole, a short one, and one of 200 characters that must be
    // cut.
    for (const auto& model : {std::string("claude-sonnet-4-5-20250929"), std::string("gpt-4o"), std::string(200, 'm')})
        r.rows.push_back({{"2026-12-17", model}, busy});
    r.totals = busy;
    const auto table = usage_table(r);
    std::size_t at = 0;
    // Relies on every line, the last one too, ending in a newline: end + 1 is then the start of
    // the next line or the size of the table, which ends the loop.
    while (at < table.size()) {
        const auto end = table.find('\n', at);
        const auto line = table.substr(at, end - at);
        std::size_t columns = 0;
        // Counts the bytes that do not continue a UTF-8 character, so the three bytes of "…" take
        // one column.
        for (const char c : line) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        EXPECT_LE(columns, 100u) << line;
        at = end + 1;
    }
    EXPECT_NE(table.find("claude-sonnet-4-5-20250929 "), std::string::npos) << table;
    EXPECT_NE(table.find("mmm…"), std::string::npos) << table;
    EXPECT_NE(table.find(" 123456 "), std::string::npos) << table;
    // Tokens are shortened to three digits, 98,765,432,101 to 98.8G, whereas the request count
    // above is printed in full.
    EXPECT_NE(table.find(" 98.8G "), std::string::npos) << table;
    EXPECT_NE(table.find(" 12345.68* "), std::string::npos) << table;
    // 900 + 80 + 7.65, the three kinds of saving in one figure.
    EXPECT_NE(table.find(" 987.65\n"), std::string::npos) << table;
    // The CSV keeps every figure in full.
    EXPECT_NE(usage_csv(r).find(",123456,98765432101,87654321012,1234567890,987654321,0,12345.678000,1,"),
              std::string::npos);
}

// Whole hours are read from their sums, the part-hours at the ends from the rows: both must count exactly the
// rows inside the span.
TEST(UsageReport, PartHoursAndWholeHoursCountTheRowsInsideTheSpanOnly) {
    ScratchDir dir;
    LedgerSettings settings;
    settings.path = dir.path() / "ledger.sqlite3";
    auto ledger = Ledger::open(settings);
    constexpr std::int64_t hour = 60 * 60 * 1000;
    const std::int64_t times[] = {
        kNow - 2 * kDay - 1,     // just before since, in its hour: out
        kNow - 2 * kDay + 1,     // after since, a part-hour: in
        kNow - kDay,             // a whole hour: in
        kNow - kDay + hour / 2,  // the same whole hour: in
        kNow - 1,                // until's hour, before it: in
        kNow,                    // until itself: out
        kNow + hour / 2,         // out
    };
    for (const auto at : times) ledger->record(sample_row(at));
    ledger->drain();
    // Gives only the number of requests in the span. Prices play no part in that, so the price
    // table is empty.
    auto read = [&](std::string since, std::string until, std::optional<std::string> by) {
        auto q = usage_query(params(since, until, by), kNow);
        EXPECT_TRUE(q.ok()) << q.error().message;
        auto r = read_usage(settings.path, *q, {});
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? r->totals.requests : 0;
    };
    // Both groupings must give the same count, as the choice of keys may not change which rows are
    // inside.
    for (const char* by : {"model", "day"}) {
        // since counts as inside and until does not, so the row at kNow itself is left out.
        EXPECT_EQ(read("2026-12-15T12:00:00Z", "2026-12-17T12:00:00Z", by), 4u) << by;
        // One millisecond wider at each end takes in the row at 11:59:59.999, which lies exactly
        // on since, and the one at 12:00:00.000: 4 + 2 = 6.
        EXPECT_EQ(read("2026-12-15T11:59:59.999Z", "2026-12-17T12:00:00.001Z", by), 6u) << by;
    }
    // Ending after the newest row, the last hour is read whole from its sums: still only rows inside.
    EXPECT_EQ(read("2026-12-15T12:00:00Z", "2026-12-17T12:45:00Z", std::nullopt), 6u);
    // This span and the next lie within a single clock hour that holds two rows, at 12:00 and
    // 12:30. Using that hour's sum would give 2; each span must find just one of them.
    EXPECT_EQ(read("2026-12-16T12:00:00Z", "2026-12-16T12:20:00Z", std::nullopt), 1u);
    EXPECT_EQ(read("2026-12-16T12:10:00Z", "2026-12-16T12:40:00Z", std::nullopt), 1u);
}

// Rows every ten minutes, each with its own count of input tokens, read by day in zones whose days begin on
// the hour, on the half or three quarters of an hour, and on days of 23, 23.5 and 25 hours: each day holds
// exactly the rows between its two midnights.
TEST(UsageReport, DaysAreTheZonesDays) {
    ScratchDir dir;
    LedgerSettings settings;
    settings.path = dir.path() / "ledger.sqlite3";
    auto ledger = Ledger::open(settings);
    constexpr std::int64_t minute = 60 * 1000;
    using namespace std::chrono;
    const auto ms_of = [](sys_days day, minutes at = minutes(0)) {
        return duration_cast<milliseconds>((day + at).time_since_epoch()).count();
    };
    // Rows at 5, 15, ... 55 minutes past each hour; row i has i input tokens.
    std::vector<std::int64_t> rows;
    // Four days around each date tested, with the last day excluded, so that the days next to it
    // have rows too.
    for (const auto& [first, last] :
         {std::pair{2026y / 3 / 6, 2026y / 3 / 10}, std::pair{2026y / 10 / 2, 2026y / 10 / 6},
          std::pair{2026y / 10 / 30, 2026y / 11 / 3}, std::pair{2026y / 12 / 16, 2026y / 12 / 20}})
        for (auto t = ms_of(sys_days(first)) + 5 * minute; t < ms_of(sys_days(last)); t += 10 * minute) {
            auto row = sample_row(t);
            // Taken before the push, so it is the row's own index. The sum of tokens then shows
            // which rows were counted and not only how many: a window of 144 rows moved on by one
            // row has the same count, but a sum larger by 144.
            row.input_tokens = rows.size();
            rows.push_back(t);
            ledger->record(row);
        }
    ledger->drain();
    // Works out the answer straight from the list of times, start included and end excluded.
    // Kathmandu's midnight at 18:15 UTC falls exactly on a row, which must go to the day that
    // begins there.
    const auto expected = [&](std::int64_t from, std::int64_t to) {
        std::pair<std::uint64_t, std::uint64_t> n{0, 0};
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i] >= from && rows[i] < to) ++n.first, n.second += i;
        return n;
    };
    struct Case {
        const char* zone;
        const char* date;
        std::int64_t starts, ends;
    };
    const Case cases[] = {
        {"UTC", "2026-12-18", ms_of(2026y / 12 / 18), ms_of(2026y / 12 / 19)},
        {"Europe/Paris", "2026-12-18", ms_of(2026y / 12 / 17, 23h), ms_of(2026y / 12 / 18, 23h)},
        {"Asia/Kolkata", "2026-12-18", ms_of(2026y / 12 / 17, 18h + 30min), ms_of(2026y / 12 / 18, 18h + 30min)},
        {"Asia/Kathmandu", "2026-12-18", ms_of(2026y / 12 / 17, 18h + 15min), ms_of(2026y / 12 / 18, 18h + 15min)},
        {"America/New_York", "2026-03-08", ms_of(2026y / 3 / 8, 5h), ms_of(2026y / 3 / 9, 4h)},
        {"America/New_York", "2026-11-01", ms_of(2026y / 11 / 1, 4h), ms_of(2026y / 11 / 2, 5h)},
        {"Australia/Lord_Howe", "2026-10-04", ms_of(2026y / 10 / 3, 13h + 30min), ms_of(2026y / 10 / 4, 13h)},
    };
    for (const auto& c : cases) {
        // The day alone, and the day between its neighbours.
        for (const auto& [since, until] : {std::pair{c.starts, c.ends}, std::pair{c.starts - kDay, c.ends + kDay}}) {
            // The ends of the span are written in UTC, so c.zone decides only how rows are divided
            // into days and not which rows are read.
            const TimeZone utc;
            auto q =
                usage_query(params(zone_time_text(since, utc), zone_time_text(until, utc), "day,model", c.zone), kNow);
            ASSERT_TRUE(q.ok()) << q.error().message;
            auto r = read_usage(settings.path, *q, {});
            ASSERT_TRUE(r.ok()) << r.error();
            const auto day = std::find_if(r->rows.begin(), r->rows.end(),
                                          [&](const UsageRow& row) { return row.keys[0] == c.date; });
            ASSERT_NE(day, r->rows.end()) << c.zone << " " << c.date;
            const auto [requests, tokens] = expected(c.starts, c.ends);
            // The day's figures must be the same in both spans, whether its edges are the span's
            // own or lie inside it.
            EXPECT_EQ(day->figures.requests, requests) << c.zone << " " << c.date;
            EXPECT_EQ(day->figures.input_tokens, tokens) << c.zone << " " << c.date;
            EXPECT_EQ(r->totals.requests, expected(since, until).first) << c.zone << " " << c.date;
            // All rows have the same model, so there is one report row for each day: one, or three
            // with the neighbours.
            EXPECT_EQ(r->rows.size(), since == c.starts ? 1u : 3u) << c.zone << " " << c.date;
        }
        // A date as since and until is the zone's day, and the span is written in its offsets.
        auto q = usage_query(params(c.date, c.date, "day", c.zone), kNow);
        ASSERT_TRUE(q.ok()) << q.error().message;
        // For New York on 8 March the same date at both ends gives 23 hours, not 24.
        EXPECT_EQ(q->since_ms, c.starts) << c.zone;
        EXPECT_EQ(q->until_ms, c.ends) << c.zone;
        const auto json = boost::json::parse(usage_json(*read_usage(settings.path, *q, {})));
        // The first 19 characters leave out the offset, which differs by zone. Midnight exists on
        // all these dates; a day whose clocks jump at midnight would begin at 01:00 instead.
        EXPECT_EQ(std::string(json.at("since").as_string().c_str()).substr(0, 19), std::string(c.date) + "T00:00:00")
            << json;
        EXPECT_EQ(json.at("tz"), c.zone);
    }
}

// Each reason a ledger cannot be read is told apart.
TEST(UsageReport, WhyALedgerCannotBeReadIsSaid) {
    ScratchDir dir;
    dir.write("garbage.sqlite3", std::string(8192, 'g'));
    // SQLite itself opens an empty file as a new database without complaint, so this case needs
    // its own answer.
    dir.write("empty.sqlite3", "");
    {
        // A valid SQLite file with a table of its own but no application_id set, so opening it
        // succeeds and only its contents tell that it is no ledger.
        sqlite3* db = nullptr;
        ::sqlite3_open((dir.path() / "other.sqlite3").c_str(), &db);
        ::sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
        ::sqlite3_close(db);
    }
    std::filesystem::create_directories(dir.path() / "a-directory");
    struct Case {
        const char* file;
        const char* reason;
    };
    const Case cases[] = {
        {"none.sqlite3", "no ledger there yet"},
        {"no-such-dir/ledger.sqlite3", "no ledger there yet"},
        {"empty.sqlite3", "no ledger there yet (the file is empty)"},
        {"garbage.sqlite3", "not a ledger (not an SQLite file)"},
        {"other.sqlite3", "not a Vestibar ledger (another program's SQLite file)"},
        {"a-directory", "not a ledger (not a file)"},
    };
    // One query serves all the cases, since each must fail because of its file.
    auto q = usage_query(params(std::nullopt), kNow);
    for (const auto& c : cases) {
        auto r = read_usage(dir.path() / c.file, *q, {});
        ASSERT_FALSE(r.ok()) << c.file;
        // Compared in full, as these texts are what sets the cases apart.
        EXPECT_EQ(r.error(), c.reason) << c.file;
    }
    // Root can read a file of any mode, so the permission case cannot fail for it. The skip stands
    // after the loop, so the other cases have been checked by then.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    dir.write("private.sqlite3", "x");
    ::chmod((dir.path() / "private.sqlite3").c_str(), 0);
    EXPECT_EQ(read_usage(dir.path() / "private.sqlite3", *q, {}).error(), "cannot be read: permission denied");
}

}  // namespace
}  // namespace vestibar
