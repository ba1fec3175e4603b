// The built program with its ledger: rows kept across a restart, written on SIGTERM's drain and within a
// second of a request before a kill -9, read by GET /usage and `vestibar usage`; a ledger that cannot be
// used leaves requests answered; nothing of a request's content or authorization reaches the file.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "ledger/ledger_file.hpp"
#include "ledger/ledger_test_support.hpp"
#include "support/chat_samples.hpp"
#include "support/fake_http.hpp"
#include "support/http_call.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"
#include "support/vestibar_child.hpp"

namespace vestibar::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// This and the text below are distinctive enough that a plain byte search of the ledger's files
// would find them.
constexpr std::string_view kSecretKey = "sk-ledger-test-secret-0123456789";
constexpr std::string_view kSecretText = "the quarterly numbers nobody may see";
// Wide enough to take in a row whatever the clock says when the test runs.
constexpr std::string_view kSpan = "since=2000-01-01&until=2100-01-01";

// The sections are YAML text, so the indentation inside the literal matters. The price is fixed
// here because the tests work out costs from it: 2.5 dollars per million input tokens and 10 per
// million output tokens.
ChildConfig ledger_child(const FakeHttpServer& upstream, const fs::path& ledger_path) {
    ChildConfig config(upstream.url(), "http://127.0.0.1:9/v1/chat/completions");
    config.more_sections = "ledger:\n  path: \"" + ledger_path.string() +
                           "\"\n  prices-file: \"\"\n  prices:\n    gpt-4o: {input: 2.5, cached-input: 1.25, "
                           "output: 10}\n";
    return config;
}

// A bypassed chat completion from a coding agent, with a key and a message that must not be kept.
HttpReply agent_request(std::uint16_t port) {
    // The headers are spliced into the request as they are, so each must end in its own CRLF.
    const auto headers = "authorization: Bearer " + std::string(kSecretKey) +
                         "\r\nuser-agent: claude-cli/2.0.14 (external, cli)\r\nx-vestibar-bypass: true\r\n";
    auto reply = http_exchange(port, post_json("/v1/chat/completions", chat_body("gpt-4o", kSecretText), headers));
    // Without a reply this returns a default HttpReply; the callers check the status.
    return reply.value_or(HttpReply{});
}

std::string usage_body(std::uint16_t port, std::string_view query) {
    auto reply = http_exchange(port, get("/usage?" + std::string(query)));
    // An EXPECT, because ASSERT cannot be used in a function that returns a value. Without a reply
    // the result is empty, and boost::json::parse throws on that in the callers.
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    return reply ? reply->body : "";
}

// Gives the count as text, so callers compare it with "1" and not with a number.
std::string requests_in(const fs::path& file) { return sql_value(file, "SELECT count(*) FROM requests"); }

// A file that does not exist gives an empty string, so a search in a -wal file that SQLite has
// already removed finds nothing and passes.
std::string file_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sends the signal and waits, so the child is gone when this returns true. A non-zero exit status
// or a wait that runs out gives false.
bool stopped_by_sigterm(VestibarChild& child) {
    child.process().signal(SIGTERM);
    return child.process().wait(scaled(10s)) == 0;
}

TEST(LedgerProcess, RowsSurviveARestartAndBothReadersAgree) {
    ScratchDir dir;
    FakeHttpServer upstream(always(http_reply(200, completion_body(120, 30))));
    // The test does not create the "state" directory itself.
    const auto ledger = dir.path() / "state" / "ledger.sqlite3";
    const auto config = ledger_child(upstream, ledger);
    {
        VestibarChild child(dir, config);
        ASSERT_TRUE(child.started());
        EXPECT_EQ(agent_request(child.port()).status, 200);
        // SIGTERM at once, well inside the batch interval: the drain writes the row.
        ASSERT_TRUE(stopped_by_sigterm(child));
    }
    EXPECT_EQ(requests_in(ledger), "1");
    // The write-ahead log is searched too, since SQLite can hold rows there before they reach the
    // main file.
    for (const auto* name : {"ledger.sqlite3", "ledger.sqlite3-wal"}) {
        const auto bytes = file_bytes(ledger.parent_path() / name);
        EXPECT_EQ(bytes.find(kSecretKey), std::string::npos) << name;
        EXPECT_EQ(bytes.find(kSecretText), std::string::npos) << name;
        EXPECT_EQ(bytes.find("2.0.14"), std::string::npos) << name << ": only the product name is kept";
    }

    // The reply and the port outlive the child: the reply is compared with the command's output,
    // and the port is held once the server is gone.
    std::string served;
    std::uint16_t served_port = 0;
    {
        VestibarChild child(dir, config);
        ASSERT_TRUE(child.started());
        served_port = child.port();
        served = usage_body(child.port(), std::string(kSpan) + "&by=client,model,route,endpoint");
        ASSERT_TRUE(stopped_by_sigterm(child));
    }
    // The command asks the configuration's address first: nothing may answer there but this test's server.
    const HeldPort held(served_port);
    ASSERT_TRUE(held.held());
    const auto json = boost::json::parse(served);
    const auto& row = json.at("rows").at(0).as_object();
    EXPECT_EQ(row.at("client"), "claude-cli");
    EXPECT_EQ(row.at("model"), "gpt-4o");
    EXPECT_EQ(row.at("route"), "bypass");
    EXPECT_EQ(row.at("endpoint"), "/v1/chat/completions");
    EXPECT_EQ(row.at("requests"), 1);
    EXPECT_EQ(row.at("input_tokens"), 120);
    EXPECT_EQ(row.at("output_tokens"), 30);
    // 120 * 2.5 + 30 * 10 = 600, which makes 0.0006 dollars; the CSV below prints it as 0.000600.
    EXPECT_DOUBLE_EQ(row.at("cost_usd").as_double(), (120 * 2.5 + 30 * 10) / 1e6);

    // The command line reads the same file through the same configuration, the server stopped.
    auto cli = [&](std::string_view format) {
        // The dates and the grouping repeat those of the request above, because the JSON outputs
        // are compared byte for byte. HOME lies in the scratch directory, which keeps the command
        // away from the files of whoever runs the test.
        ProcessSpec command{{VESTIBAR_BINARY, "-c", (dir.path() / "config.yaml").string(), "usage", "--since",
                             "2000-01-01", "--until", "2100-01-01", "--by", "client,model,route,endpoint", "--format",
                             std::string(format), "--timezone", "UTC"},
                            {{"HOME", (dir.path() / "home").string()}},
                            dir.path()};
        return run_process(command);
    };
    const auto as_json = cli("json");
    EXPECT_EQ(as_json.status, 0) << as_json.err;
    // The command adds a newline to the body the server sent; nothing else may differ.
    EXPECT_EQ(as_json.out, served + "\n");
    const auto as_csv = cli("csv");
    EXPECT_EQ(as_csv.status, 0) << as_csv.err;
    EXPECT_NE(as_csv.out.find("claude-cli,gpt-4o,bypass,/v1/chat/completions,1,120,0,0,30,0,0.000600,0,"),
              std::string::npos)
        << as_csv.out;
    const auto as_table = cli("table");
    EXPECT_EQ(as_table.status, 0) << as_table.err;
    // A date as --until runs to its end.
    EXPECT_TRUE(as_table.out.starts_with("Usage from 2000-01-01T00:00:00Z until 2100-01-02T00:00:00Z (UTC)\n"))
        << as_table.out;
    EXPECT_NE(as_table.out.find("claude-cli"), std::string::npos) << as_table.out;
    const auto bad = cli("xml");
    // A wrong argument exits with 2; a ledger that cannot be read exits with 1, as a later test
    // checks.
    EXPECT_EQ(bad.status, 2);
}

TEST(LedgerProcess, AKillLosesAtMostTheLastSecond) {
    ScratchDir dir;
    FakeHttpServer upstream(always(http_reply(200, completion_body(10, 2))));
    const auto ledger = dir.path() / "ledger.sqlite3";
    VestibarChild child(dir, ledger_child(upstream, ledger));
    ASSERT_TRUE(child.started());
    EXPECT_EQ(agent_request(child.port()).status, 200);
    EXPECT_EQ(agent_request(child.port()).status, 200);
    // One batch interval and a margin for the commit.
    std::this_thread::sleep_for(1500ms);
    // Unlike SIGTERM, a kill leaves the process no chance to drain, so the rows counted next were
    // already committed.
    child.process().kill();
    EXPECT_EQ(requests_in(ledger), "2");
}

// Requests go on being answered; /usage says why there is no ledger and /metrics counts what was lost.
TEST(LedgerProcess, ALedgerThatCannotBeUsedLeavesRequestsAnswered) {
    ScratchDir dir;
    dir.write("plain-file", "x");
    dir.write("garbage.sqlite3", std::string(8192, 'g'));
    write_stamped_ledger(dir.path() / "newer.sqlite3", 99);
    struct Case {
        const char* file;
        const char* reason;
    };
    // Three ways to fail: a path that runs through an ordinary file, a file whose bytes are not an
    // SQLite database, and a ledger stamped with schema version 99.
    const Case cases[] = {
        {"plain-file/ledger.sqlite3", "Not a directory"},
        {"garbage.sqlite3", "file is not a database"},
        {"newer.sqlite3", "written by a newer Vestibar (schema version 99"},
    };
    FakeHttpServer upstream(always(http_reply(200, completion_body(10, 2))));
    for (const auto& c : cases) {
        // A new child for each file, so the count of dropped rows starts again from zero.
        VestibarChild child(dir, ledger_child(upstream, dir.path() / c.file));
        ASSERT_TRUE(child.started()) << c.file;
        EXPECT_EQ(agent_request(child.port()).status, 200) << c.file;
        auto usage = http_exchange(child.port(), get("/usage"));
        ASSERT_TRUE(usage);
        EXPECT_EQ(usage->status, 503) << c.file;
        EXPECT_NE(usage->body.find("\"ledger off: "), std::string::npos) << usage->body;
        EXPECT_NE(usage->body.find(c.reason), std::string::npos) << usage->body;
        auto metrics = http_exchange(child.port(), get("/metrics"));
        ASSERT_TRUE(metrics);
        // One request was made, so one row is lost. The newlines on both sides tie the match to
        // the whole line; without the last one, a count of 10 would match too.
        EXPECT_NE(metrics->body.find("\nvestibar_ledger_dropped_rows_total 1\n"), std::string::npos) << c.file;
        ASSERT_TRUE(stopped_by_sigterm(child));
        // Read after the child has ended, when its output is complete.
        EXPECT_NE(child.process().out().find(" ERROR ThreadId(01) vestibar::ledger: Ledger \"" +
                                             (dir.path() / c.file).string()),
                  std::string::npos)
            << child.process().out();
    }
}

TEST(LedgerProcess, UsageParametersAreCheckedAndCostIsCounted) {
    ScratchDir dir;
    FakeHttpServer upstream(always(http_reply(200, completion_body(1000, 100))));
    VestibarChild child(dir, ledger_child(upstream, dir.path() / "ledger.sqlite3"));
    ASSERT_TRUE(child.started());
    // Each message is a fragment looked for in the reply. Parameter names are case-sensitive, so
    // "Until" is unknown, and since=7d&until=8d asks for a span that ends before it begins. The
    // zone's quotes carry backslashes because they stand inside a JSON string.
    const std::pair<const char*, const char*> refused[] = {
        {"/usage?since=last-week", "since: expected a date"},
        {"/usage?until=2026-13-01", "until: expected a date"},
        {"/usage?by=model,team", "by: expected a comma list"},
        {"/usage?by=model&by=day", "by: given more than once"},
        {"/usage?since=7d&until=8d", "since: "},
        {"/usage?from=2026-12-01", "from: unknown parameter"},
        {"/usage?since=7d&by=model&Until=1d", "Until: unknown parameter"},
        {"/usage?tz=Mars/Olympus", "tz: unknown time zone \\\"Mars/Olympus\\\""},
        {"/usage?tz=..%2F..%2Fetc%2Fpasswd", "tz: unknown time zone"},
    };
    for (const auto& [target, message] : refused) {
        auto reply = http_exchange(child.port(), get(target));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400) << target;
        EXPECT_NE(reply->body.find(message), std::string::npos) << target << ": " << reply->body;
    }
    // Sent after the refused queries; it is the one request the counts below expect.
    EXPECT_EQ(agent_request(child.port()).status, 200);
    // The rows are written in batches about a second apart, so this waits for one batch and a
    // margin.
    std::this_thread::sleep_for(1500ms);
    auto metrics = http_exchange(child.port(), get("/metrics"));
    ASSERT_TRUE(metrics);
    // 1000 * 2.5 + 100 * 10 = 3500, which is 0.0035 dollars.
    EXPECT_NE(metrics->body.find("\nvestibar_cost_usd_total{model=\"gpt-4o\"} 0.0035\n"), std::string::npos)
        << metrics->body;
    EXPECT_NE(metrics->body.find("\nvestibar_ledger_dropped_rows_total 0\n"), std::string::npos);
    const auto by_day = boost::json::parse(usage_body(child.port(), "since=1d&by=day,model"));
    EXPECT_EQ(by_day.at("rows").as_array().size(), 1u);
    EXPECT_EQ(by_day.at("totals").at("requests"), 1);
    // A "+" written as it is in an offset is the offset's sign, as "%2B" is; the zone's days and offsets.
    for (const char* query :
         {"since=2000-01-01T00:00:00+01:00&until=2100-01-01T00:00:00+01:00&by=day&tz=Asia/Kolkata",
          "since=2000-01-01T00:00:00%2B01:00&until=2100-01-01T00:00:00%2b01:00&by=day&tz=Asia/Kolkata"}) {
        const auto in_zone = boost::json::parse(usage_body(child.port(), query));
        // Midnight at +01:00 is 23:00 UTC of the day before, and adding 5:30 gives 04:30 on
        // January 1.
        EXPECT_EQ(in_zone.at("since"), "2000-01-01T04:30:00+05:30") << query;
        EXPECT_EQ(in_zone.at("until"), "2100-01-01T04:30:00+05:30") << query;
        EXPECT_EQ(in_zone.at("tz"), "Asia/Kolkata") << query;
        EXPECT_EQ(in_zone.at("totals").at("requests"), 1) << query;
    }
}

// `vestibar usage` asks the service at server.bind, whose ledger lies where the command's own configuration
// would not look and whose prices it does not know; --ledger reads a file outright, and the same figures print
// the same; with no service, each reason the file cannot be read is told apart, with the path.
TEST(LedgerProcess, TheCommandAsksTheRunningServiceFirst) {
    ScratchDir dir;
    FakeHttpServer upstream(always(http_reply(200, completion_body(1200, 300))));
    const auto service_ledger = dir.path() / "service" / "ledger.sqlite3";
    VestibarChild child(dir, ledger_child(upstream, service_ledger));
    ASSERT_TRUE(child.started());
    EXPECT_EQ(agent_request(child.port()).status, 200);
    const std::string span = "since=2000-01-01&until=2100-01-01&by=day,model&tz=UTC";
    // Polls for the row instead of sleeping for a fixed time. If the time runs out, the loop
    // merely ends, and the checks below fail for want of the row.
    const auto until = std::chrono::steady_clock::now() + scaled(5s);
    while (requests_in(service_ledger) != "1" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    const auto served = usage_body(child.port(), span);

    // Another configuration naming the same address: no ledger.path, no prices, another home.
    const auto command_config = [&](const std::string& ledger_keys) {
        // Writes the same file anew on each call, so it must run before the usage call that is to
        // see the change.
        dir.write("command.yaml", "server:\n  bind: \"127.0.0.1:" + std::to_string(child.port()) +
                                      "\"\nledger:\n  prices-file: \"\"\n" + ledger_keys);
    };
    const auto usage = [&](std::vector<std::string> more) {
        std::vector<std::string> argv{VESTIBAR_BINARY, "-c", (dir.path() / "command.yaml").string(), "usage",
                                      "--since", "2000-01-01", "--until", "2100-01-01", "--by", "day,model",
                                      "--timezone", "UTC"};
        // The extra options come after the fixed ones, so each call can add a format or a ledger.
        argv.insert(argv.end(), more.begin(), more.end());
        // XDG_STATE_HOME is passed without a value, so the default ledger is looked for under
        // HOME, at the path own_default spells out below.
        return run_process(ProcessSpec{
            argv, {{"HOME", (dir.path() / "elsewhere").string()}, {"XDG_STATE_HOME", std::nullopt}}, dir.path()});
    };
    command_config("");
    const auto asked = usage({"--format", "json"});
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_EQ(asked.out, served + "\n");
    // 1200 * 2.5 + 300 * 10 = 6000, which is 0.006 dollars. The command's configuration states no
    // price at this point, so the figure comes from the service.
    EXPECT_NE(asked.out.find("\"cost_usd\":0.006"), std::string::npos) << asked.out;
    // --ledger reads the file itself, at the command's own prices: with the service's, the same print.
    command_config("  prices:\n    gpt-4o: {input: 2.5, cached-input: 1.25, output: 10}\n");
    // Without --ledger the service answers, with it the command reads the file and works out the
    // cost itself. Each format must come out the same both ways.
    for (const char* format : {"json", "csv", "table"}) {
        const auto from_service = usage({"--format", format});
        const auto from_file = usage({"--format", format, "--ledger", service_ledger.string()});
        EXPECT_EQ(from_service.status, 0) << from_service.err;
        EXPECT_EQ(from_file.status, 0) << from_file.err;
        EXPECT_EQ(from_service.out, from_file.out) << format;
    }
    const auto table = usage({});
    EXPECT_NE(table.out.find("gpt-4o"), std::string::npos) << table.out;
    // The table rounds to cents, so 0.006 shows as 0.01.
    EXPECT_NE(table.out.find(" 0.01 "), std::string::npos) << table.out;
    // The service must be gone before the next part, or it would answer and the command would not
    // turn to its own ledger.
    ASSERT_TRUE(stopped_by_sigterm(child));

    // No service: the command's own ledger, and why it cannot be read.
    dir.write("garbage.sqlite3", std::string(8192, 'g'));
    struct Case {
        std::string ledger_keys;
        std::string error;
    };
    const auto own_default = dir.path() / "elsewhere" / ".local" / "state" / "vestibar" / "ledger.sqlite3";
    const Case cases[] = {
        {"", "Error: ledger \"" + own_default.string() + "\": no ledger there yet\n"},
        {"  path: \"" + (dir.path() / "garbage.sqlite3").string() + "\"\n",
         "Error: ledger \"" + (dir.path() / "garbage.sqlite3").string() + "\": not a ledger (not an SQLite file)\n"},
    };
    for (const auto& c : cases) {
        command_config(c.ledger_keys);
        const auto alone = usage({});
        EXPECT_EQ(alone.status, 1);
        // The whole error text is compared, so anything else written to stderr would fail too.
        EXPECT_EQ(alone.err, c.error);
    }
    // command.yaml still names the garbage file from the last case, so this succeeds only because
    // --ledger takes precedence over the configured path.
    const auto by_path = usage({"--ledger", service_ledger.string(), "--format", "json"});
    EXPECT_EQ(by_path.status, 0) << by_path.err;
    EXPECT_NE(by_path.out.find("\"requests\":1"), std::string::npos) << by_path.out;
}

// The ledger's files deleted while the server runs: later rows go into a ledger made again at the path, none
// is counted as dropped, and one ERROR line says what happened.
TEST(LedgerProcess, ALedgerDeletedUnderTheServerIsMadeAgain) {
    ScratchDir dir;
    FakeHttpServer upstream(always(http_reply(200, completion_body(10, 2))));
    const auto ledger = dir.path() / "state-dir" / "ledger.sqlite3";
    VestibarChild child(dir, ledger_child(upstream, ledger));
    ASSERT_TRUE(child.started());
    EXPECT_EQ(agent_request(child.port()).status, 200);
    const auto until = std::chrono::steady_clock::now() + scaled(5s);
    while (requests_in(ledger) != "1" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    // The first row must be in the old file before that is deleted. Written later, it would land
    // in the new one and make the count 3 instead of 2.
    ASSERT_EQ(requests_in(ledger), "1");
    // The write-ahead log and the shared-memory file go with the database, so nothing of the old
    // ledger stays behind. fs::remove returns false for a file that is not there and does not
    // throw.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(ledger.string() + suffix);
    // Two requests after the deletion against one before, so the expected count of 2 cannot be
    // mistaken for the old ledger's.
    EXPECT_EQ(agent_request(child.port()).status, 200);
    EXPECT_EQ(agent_request(child.port()).status, 200);
    ASSERT_TRUE(child.process().wait_for_output("deleted or replaced", scaled(5s))) << child.process().out();
    // /usage reads the new file.
    const auto usage_until = std::chrono::steady_clock::now() + scaled(5s);
    while (requests_in(ledger) != "2" && std::chrono::steady_clock::now() < usage_until)
        std::this_thread::sleep_for(50ms);
    const auto usage = boost::json::parse(usage_body(child.port(), kSpan));
    EXPECT_EQ(usage.at("totals").at("requests"), 2);
    // Fetched while the server still runs; the reply is checked after it has stopped.
    auto metrics = http_exchange(child.port(), get("/metrics"));
    ASSERT_TRUE(stopped_by_sigterm(child));
    // Counted again after the drain: stopping the server must neither lose a row nor write one
    // twice.
    EXPECT_EQ(requests_in(ledger), "2");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("\nvestibar_ledger_dropped_rows_total 0\n"), std::string::npos);
    const auto out = child.process().out();
    const auto error = out.find(" ERROR ");
    ASSERT_NE(error, std::string::npos) << out;
    // Searches on from just behind the first match, so a second ERROR line anywhere later fails
    // the test.
    EXPECT_EQ(out.find(" ERROR ", error + 1), std::string::npos) << out;
    EXPECT_NE(out.find("vestibar::ledger: Ledger \"" + ledger.string() + "\" was deleted or replaced"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace vestibar::test
