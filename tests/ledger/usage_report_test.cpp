#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "ledger/ledger.hpp"
#include "ledger/usage_report.hpp"
#include "ledger/ledger_test_support.hpp"
#include "support/scratch_dir.hpp"

namespace vestibar {
namespace {

using test::sample_row;
using test::ScratchDir;

constexpr std::int64_t kDay = 24 * 60 * 60 * 1000;
// 2026-12-17T12:00:00Z
constexpr std::int64_t kNow = 1797508800000;

TEST(UsageQuery, ReadsDatesTimesAndAges) {
    struct Case {
        std::optional<std::string_view> since, until, by;
        std::int64_t since_ms, until_ms;
        std::vector<UsageKey> keys;
    };
    const std::int64_t midnight = kNow - 12 * 60 * 60 * 1000;
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, kNow - 30 * kDay, kNow, {UsageKey::model}},
        {"7d", std::nullopt, "day,model", kNow - 7 * kDay, kNow, {UsageKey::day, UsageKey::model}},
        {"24h", "0h", "client,route,endpoint", kNow - kDay, kNow,
         {UsageKey::client, UsageKey::route, UsageKey::endpoint}},
        // A date: since from its start, until to its end.
        {"2026-12-01", "2026-12-17", std::nullopt, midnight - 16 * kDay, midnight + kDay, {UsageKey::model}},
        {"2026-12-17T08:30:00Z", "2026-12-17T10:30:00.250+02:00", std::nullopt,
         midnight + 8 * 3600000 + 30 * 60000, midnight + 8 * 3600000 + 30 * 60000 + 250, {UsageKey::model}},
        // Without since, the 30 days end at until.
        {std::nullopt, "2026-11-30", std::nullopt, midnight - 46 * kDay, midnight - 16 * kDay, {UsageKey::model}},
    };
    for (const auto& c : cases) {
        auto q = usage_query(c.since, c.until, c.by, kNow);
        ASSERT_TRUE(q.ok()) << c.since.value_or("-") << " " << q.error().message;
        EXPECT_EQ(q->since_ms, c.since_ms) << c.since.value_or("-");
        EXPECT_EQ(q->until_ms, c.until_ms) << c.until.value_or("-");
        EXPECT_EQ(q->by, c.keys);
    }
}

TEST(UsageQuery, ABadParameterIsNamedInTheMessage) {
    struct Case {
        std::optional<std::string_view> since, until, by;
        const char* message_start;
    };
    const Case cases[] = {
        {"yesterday", std::nullopt, std::nullopt, "since: expected a date"},
        {"2026-02-30", std::nullopt, std::nullopt, "since: expected a date"},
        {"7w", std::nullopt, std::nullopt, "since: expected"},
        {"-3d", std::nullopt, std::nullopt, "since: expected"},
        {std::nullopt, "2026-12-17T25:00:00Z", std::nullopt, "until: expected"},
        {std::nullopt, "2026-12-17T08:00:00", std::nullopt, "until: expected"},  // no zone
        {"1d", "2d", std::nullopt, "since: 2026-12-16T12:00:00Z is not before until"},
        {std::nullopt, std::nullopt, "week", "by: expected a comma list"},
        {std::nullopt, std::nullopt, "", "by: expected a comma list"},
        {std::nullopt, std::nullopt, "model,", "by: expected a comma list"},
        {std::nullopt, std::nullopt, "model,day,model", "by: model is named twice"},
    };
    for (const auto& c : cases) {
        auto q = usage_query(c.since, c.until, c.by, kNow);
        ASSERT_FALSE(q.ok()) << c.message_start;
        EXPECT_TRUE(q.error().message.starts_with(c.message_start)) << q.error().message;
    }
}

class UsageReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        LedgerSettings settings;
        settings.path = dir_.path() / "ledger.sqlite3";
        auto ledger = Ledger::open(settings);
        ASSERT_TRUE(ledger->on());
        auto row = [](std::int64_t at, std::string model, std::string route, std::string client) {
            auto r = sample_row(at, std::move(model), std::move(route));
            r.client = std::move(client);
            return r;
        };
        ledger->record(row(kNow - 2 * kDay, "gpt-4o", "remote_only", "claude-cli"));
        ledger->record(row(kNow - 2 * kDay, "gpt-4o", "local_only", "opencode"));
        ledger->record(row(kNow - 1 * kDay, "gpt-4o", "remote_only", "opencode"));
        ledger->record(row(kNow - 1 * kDay, "mystery", "remote_only", "claude-cli"));
        ledger->record(row(kNow - 40 * kDay, "gpt-4o", "remote_only", "claude-cli"));  // outside the span
        ledger->drain();
        prices_["gpt-4o"] = ModelPrice{2.0, 10.0, 0.5, 3.0, "2025-08"};
    }

    UsageReport report(std::string_view by) {
        auto q = usage_query(std::nullopt, std::nullopt, by, kNow);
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
    const auto json = boost::json::parse(usage_json(r));
    const auto& rows = json.at("rows").as_array();
    ASSERT_EQ(rows.size(), 2u);
    const auto& priced = rows[0].as_object();
    EXPECT_EQ(priced.at("model"), "gpt-4o");
    EXPECT_EQ(priced.at("requests"), 3);
    EXPECT_EQ(priced.at("input_tokens"), 3000);
    EXPECT_EQ(priced.at("cached_input_tokens"), 1200);
    EXPECT_EQ(priced.at("cache_write_input_tokens"), 300);
    EXPECT_EQ(priced.at("output_tokens"), 150);
    EXPECT_EQ(priced.at("reasoning_tokens"), 60);
    // Two rows sent upstream: (500*2 + 400*0.5 + 100*3 + 50*10) / 1e6 each; the local one costs nothing.
    EXPECT_DOUBLE_EQ(priced.at("cost_usd").as_double(), 2 * 2000e-6);
    const auto& saved = priced.at("saved_usd").as_object();
    EXPECT_DOUBLE_EQ(saved.at("cache").as_double(), 2 * 400 * 1.5e-6);
    EXPECT_DOUBLE_EQ(saved.at("local").as_double(), 2000e-6);
    EXPECT_DOUBLE_EQ(saved.at("compression").as_double(), 2 * 200 * 2e-6);

    const auto& unpriced = rows[1].as_object();
    EXPECT_EQ(unpriced.at("model"), "mystery");
    EXPECT_TRUE(unpriced.at("cost_usd").is_null());
    EXPECT_EQ(unpriced.at("unpriced_requests"), 1);

    const auto& totals = json.at("totals").as_object();
    EXPECT_EQ(totals.at("requests"), 4);
    EXPECT_DOUBLE_EQ(totals.at("cost_usd").as_double(), 4000e-6);
    EXPECT_EQ(json.at("by"), boost::json::array({"model"}));
    EXPECT_EQ(json.at("until"), "2026-12-17T12:00:00Z");
    EXPECT_EQ(json.at("since"), "2026-11-17T12:00:00Z");
}

TEST_F(UsageReportTest, GroupsByDayAndClientInKeyOrder) {
    const auto r = report("day,client");
    std::vector<std::vector<std::string>> keys;
    for (const auto& row : r.rows) keys.push_back(row.keys);
    EXPECT_EQ(keys, (std::vector<std::vector<std::string>>{{"2026-12-15", "claude-cli"},
                                                           {"2026-12-15", "opencode"},
                                                           {"2026-12-16", "claude-cli"},
                                                           {"2026-12-16", "opencode"}}));
    // A row mixing a priced and an unpriced model costs what the priced one did.
    EXPECT_EQ(r.rows[2].figures.unpriced_requests, 1u);
    EXPECT_EQ(r.rows[2].figures.priced_requests, 0u);
}

TEST_F(UsageReportTest, TableAndCsvHoldTheSameFigures) {
    const auto r = report("route");
    const auto csv = usage_csv(r);
    EXPECT_EQ(csv,
              "route,requests,input_tokens,cached_input_tokens,cache_write_input_tokens,output_tokens,"
              "reasoning_tokens,cost_usd,unpriced_requests,saved_cache_usd,saved_local_usd,saved_compression_usd\r\n"
              "local_only,1,1000,400,100,50,20,0.000000,0,0.000000,0.002000,0.000000\r\n"
              "remote_only,3,3000,1200,300,150,60,0.004000,1,0.001200,0.000000,0.000800\r\n"
              "total,4,4000,1600,400,200,80,0.004000,1,0.001200,0.002000,0.000800\r\n");
    const auto table = usage_table(r);
    const auto line_of = [&](std::string_view start) {
        const auto at = table.find("\n" + std::string(start));
        return at == std::string::npos ? std::string() : table.substr(at + 1, table.find('\n', at + 1) - at - 1);
    };
    for (const auto* cell : {" 3 ", " 3000 ", " 0.004000 ", " 0.001200 ", " 0.000800"})
        EXPECT_NE(line_of("remote_only ").find(cell), std::string::npos) << cell << "\n" << table;
    EXPECT_NE(line_of("total ").find(" 0.002000 "), std::string::npos) << table;
}

// Whole days are read from their sums, the part-days at the ends from the rows: both must count exactly the
// rows inside the span.
TEST(UsageReport, PartDaysAndWholeDaysCountTheRowsInsideTheSpanOnly) {
    ScratchDir dir;
    LedgerSettings settings;
    settings.path = dir.path() / "ledger.sqlite3";
    auto ledger = Ledger::open(settings);
    constexpr std::int64_t hour = 60 * 60 * 1000;
    const std::int64_t times[] = {
        kNow - 2 * kDay - hour,  // before since, on its day: out
        kNow - 2 * kDay,         // since itself, a part-day: in
        kNow - kDay,             // a whole day: in
        kNow - kDay + hour,      // the same whole day: in
        kNow - hour,             // until's day, before it: in
        kNow,                    // until itself: out
        kNow + hour,             // out
    };
    for (const auto at : times) ledger->record(sample_row(at));
    ledger->drain();
    for (const char* by : {"model", "day"}) {
        auto q = usage_query("2026-12-15T12:00:00Z", "2026-12-17T12:00:00Z", by, kNow);
        ASSERT_TRUE(q.ok());
        auto r = read_usage(settings.path, *q, {});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->totals.requests, 4u) << by;
        EXPECT_EQ(r->totals.input_tokens, 4000u) << by;
    }
    // Ending after the newest row, the last day is read whole from its sums: still only rows inside.
    auto past_newest = usage_query("2026-12-15T12:00:00Z", "2026-12-17T20:00:00Z", std::nullopt, kNow);
    EXPECT_EQ(read_usage(settings.path, *past_newest, {})->totals.requests, 6u);
    auto within_a_day = usage_query("2026-12-16T13:00:00Z", "2026-12-16T14:00:00Z", std::nullopt, kNow);
    EXPECT_EQ(read_usage(settings.path, *within_a_day, {})->totals.requests, 1u);
}

TEST(UsageReport, AMissingLedgerSaysSo) {
    ScratchDir dir;
    auto q = usage_query(std::nullopt, std::nullopt, std::nullopt, kNow);
    auto r = read_usage(dir.path() / "none.sqlite3", *q, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no ledger there yet");
}

}  // namespace
}  // namespace vestibar
