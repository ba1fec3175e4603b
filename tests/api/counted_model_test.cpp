// A huge model name, as a page could post it, through the server: it goes upstream as sent, and /stats, the
// ledger and the dashboard's data keep its first 256 bytes alone, cut on a character boundary.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <boost/json/parse.hpp>

#include "ledger/ledger_test_support.hpp"
#include "support/chat_samples.hpp"
#include "support/fake_http.hpp"
#include "support/http_call.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_server.hpp"

namespace vestibar::test {
namespace {

constexpr std::size_t kHuge = 1536 * 1024;

void answer(FakeConnection& c, const ReceivedRequest& r) {
    if (r.target == "/v1/responses") {
        c.write(http_reply(200, R"({"id":"resp_1","object":"response","output":[],"usage":{"input_tokens":7,)"
                                R"("output_tokens":3,"total_tokens":10}})"));
    } else if (r.body.find("\"stream\":true") != std::string::npos) {
        c.write(chunked_head(200) + chunk(usage_event(11, 4) + "data: [DONE]\n\n") + "0\r\n\r\n");
    } else {
        c.write(http_reply(200, completion_body(12, 5)));
    }
}

TEST(CountedModel, AHugeNameIsKeptByItsFirst256BytesWhereverItIsCounted) {
    ScratchDir dir;
    FakeHttpServer upstream(answer);
    Config config = test_config(upstream.url() + "/v1", "http://127.0.0.1:1");
    config.ledger.enabled = true;
    config.ledger.path = (dir.path() / "ledger.sqlite3").string();
    config.ledger.prices_file = "";
    TestServer server(std::move(config));

    // "é" would end at byte 257: the chat names are cut before it.
    const std::string chat_model = std::string(255, 'c') + "\xc3\xa9" + std::string(kHuge, 'c');
    const std::string stream_model = std::string(255, 's') + "\xc3\xa9" + std::string(kHuge, 's');
    const std::string relayed_model = std::string(kHuge, 'r');
    const std::set<std::string> counted = {std::string(255, 'c'), std::string(255, 's'), std::string(256, 'r')};

    struct Call {
        std::string path;
        std::string body;
        std::string fields;
    };
    const Call calls[] = {
        {"/v1/chat/completions", chat_body(chat_model, "hi"), "x-vestibar-bypass: true\r\n"},
        {"/v1/chat/completions", chat_body(stream_model, "hi", true), ""},
        {"/v1/responses", R"({"model":")" + relayed_model + R"(","input":"hi"})", ""},
    };
    for (const auto& call : calls) {
        const auto r = http_exchange(server.port(), post_json(call.path, call.body, call.fields));
        ASSERT_TRUE(r) << call.path;
        EXPECT_EQ(r->status, 200) << r->body;
    }
    // The requests themselves went upstream unchanged.
    ASSERT_EQ(upstream.requests().size(), 3u);
    EXPECT_NE(upstream.requests()[0].body.find(chat_model), std::string::npos);
    EXPECT_NE(upstream.requests()[1].body.find(stream_model), std::string::npos);
    EXPECT_EQ(upstream.requests()[2].body, calls[2].body);

    const auto stats = stats_of(server.port());
    std::set<std::string> in_stats;
    for (const auto& [name, entry] : stats.at("per_model").as_object()) in_stats.emplace(name);
    EXPECT_EQ(in_stats, counted);
    expect_counters(stats, {{{"per_model", std::string(255, 'c'), "input_tokens"}, 12u},
                            {{"per_model", std::string(255, 's'), "input_tokens"}, 11u},
                            {{"per_model", std::string(256, 'r'), "input_tokens"}, 7u}});

    // The dashboard's ring keeps fewer bytes still: each model it shows begins a counted name.
    const auto data = http_exchange(server.port(), get("/dashboard/data"));
    ASSERT_TRUE(data);
    EXPECT_LT(data->body.size(), 64u * 1024);
    const auto recent = boost::json::parse(data->body).at("recent").as_array();
    ASSERT_EQ(recent.size(), 3u);
    for (const auto& row : recent) {
        const std::string shown(row.at("model").as_string());
        EXPECT_TRUE(std::any_of(counted.begin(), counted.end(), [&](const std::string& c) {
            return !shown.empty() && c.starts_with(shown);
        })) << shown;
    }

    server.state().ledger->drain();
    const auto ledger = dir.path() / "ledger.sqlite3";
    EXPECT_EQ(sql_value(ledger, "SELECT count(*) FROM requests"), "3");
    EXPECT_EQ(sql_value(ledger, "SELECT max(length(CAST(model AS BLOB))) FROM requests"), "256");
    // In the order of the set: c, r, s.
    EXPECT_EQ(sql_value(ledger, "SELECT group_concat(model, '|') FROM (SELECT model FROM requests ORDER BY model)"),
              std::string(255, 'c') + "|" + std::string(256, 'r') + "|" + std::string(255, 's'));
}

}  // namespace
}  // namespace vestibar::test
