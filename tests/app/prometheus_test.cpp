// A real Prometheus server (Debian's prometheus package) scrapes the built server once a second while
// requests flow through it to a fake upstream; what Prometheus stored is read back through its HTTP query
// API, and promtool checks the exposition text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "support/chat_samples.hpp"
#include "support/fake_http.hpp"
#include "support/http_call.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"
#include "support/vestibar_child.hpp"

namespace vestibar::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";

std::string url_encoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// The value of a PromQL expression whose result is one sample, now or at `at` (seconds since the epoch);
// nothing when it has none (yet).
std::optional<double> query(std::uint16_t prometheus, std::string_view promql, std::optional<double> at = {}) {
    std::string target = "/api/v1/query?query=" + url_encoded(promql);
    if (at) target += "&time=" + std::to_string(*at);
    auto reply = http_exchange(prometheus, get(target));
    if (!reply || reply->status != 200) return std::nullopt;
    const auto result = boost::json::parse(reply->body).at("data").at("result").as_array();
    if (result.size() != 1) return std::nullopt;
    return std::stod(std::string(result[0].at("value").as_array()[1].as_string()));
}

// Polls until the expression has `expected` as its value (Prometheus has scraped what was sent).
bool eventually_equals(std::uint16_t prometheus, std::string_view promql, double expected) {
    const auto until = std::chrono::steady_clock::now() + scaled(20s);
    while (std::chrono::steady_clock::now() < until) {
        if (query(prometheus, promql) == expected) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// Streams get an event stream with usage 4 and 2, other requests a completion with usage 7 and 3.
void upstream_script(FakeConnection& c, const ReceivedRequest& r) {
    if (r.body.find("\"stream\":true") == std::string::npos) {
        c.write(http_reply(200, completion_body(7, 3)));
        return;
    }
    c.write(chunked_head(200));
    c.write(chunk("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"));
    c.write(chunk(usage_event(4, 2) + "data: [DONE]\n\n"));
    c.write("0\r\n\r\n");
}

void send_bypassed(std::uint16_t port) {
    auto r = http_exchange(port, post_json("/v1/chat/completions", chat_body("prom-model", "hi"),
                                           "x-vestibar-bypass: true\r\n"));
    ASSERT_TRUE(r && r->status == 200);
}

void send_streamed(std::uint16_t port) {
    auto r = http_exchange(port, post_json("/v1/chat/completions", chat_body("prom-model", "hi", true)));
    ASSERT_TRUE(r && r->status == 200);
    EXPECT_NE(r->body.find("[DONE]"), std::string::npos);
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(Prometheus, ScrapesRequestsAndTokensAsSentAndPromtoolFindsNothingToSay) {
    if (access(kPrometheus, X_OK) != 0 || access(kPromtool, X_OK) != 0)
        GTEST_SKIP() << "prometheus and promtool are not installed (scripts/install-deps.sh installs them)";

    ScratchDir dir;
    FakeHttpServer upstream(upstream_script);
    VestibarChild vestibar(dir, ChildConfig(upstream.url() + "/v1", "http://127.0.0.1:1/v1/chat/completions"));
    ASSERT_TRUE(vestibar.started()) << vestibar.process().err();

    const std::uint16_t prometheus_port = free_loopback_port();
    dir.write("prometheus.yml", "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                "scrape_configs:\n  - job_name: vestibar\n    static_configs:\n"
                                "      - targets: ['127.0.0.1:" + std::to_string(vestibar.port()) + "']\n");
    Process prometheus(ProcessSpec{{kPrometheus, "--config.file=" + (dir.path() / "prometheus.yml").string(),
                                    "--storage.tsdb.path=" + (dir.path() / "data").string(),
                                    "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port),
                                    "--log.level=warn"},
                                   {},
                                   dir.path()});
    ASSERT_TRUE(eventually_equals(prometheus_port, "up{job=\"vestibar\"}", 1)) << prometheus.err();

    // A first batch makes the series; the second, bypassed requests at a steady pace, is what the
    // increase and the rate over a window must show.
    for (int i = 0; i < 3; ++i) send_bypassed(vestibar.port());
    send_streamed(vestibar.port());
    const std::string chat = "vestibar_requests_total{endpoint=\"/v1/chat/completions\",status=\"2xx\"";
    ASSERT_TRUE(eventually_equals(prometheus_port, "sum(" + chat + "})", 4));
    for (int i = 0; i < 2; ++i) send_streamed(vestibar.port());
    constexpr int kPaced = 20;
    constexpr auto kGap = 200ms;  // 5 a second
    std::vector<double> sent_at;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPaced; ++i) {
        std::this_thread::sleep_until(start + i * kGap);
        send_bypassed(vestibar.port());
        sent_at.push_back(wall_seconds());
    }
    const double end = sent_at.back();
    ASSERT_TRUE(eventually_equals(prometheus_port, "sum(" + chat + "})", 3 + 3 + kPaced));

    // The rate over the last three seconds of the paced batch, as this side counted it.
    constexpr double kWindow = 3;
    const auto in_window = std::count_if(sent_at.begin(), sent_at.end(), [&](double t) { return t > end - kWindow; });
    const double sent_rate = static_cast<double>(in_window) / kWindow;
    const auto rate = query(prometheus_port, "rate(" + chat + ",route=\"bypass\"}[3s])", end);
    ASSERT_TRUE(rate);
    std::printf("[ figures  ] bypass rate: %.2f/s sent, %.2f/s in Prometheus\n", sent_rate, *rate);
    EXPECT_NEAR(*rate, sent_rate, 0.35 * sent_rate) << "sent " << in_window << " in the last " << kWindow << " s";

    const auto increase = [&](std::string_view route) {
        const std::string series = chat + ",route=\"" + std::string(route) + "\"}[2m])";
        return "max_over_time(" + series + " - min_over_time(" + series;
    };
    struct Expect {
        std::string promql;
        double value;
    } expected[] = {
        {chat + ",route=\"bypass\"}", 3 + kPaced},
        {chat + ",route=\"stream\"}", 3},
        // What the window saw arrive: the paced batch, and the second batch of streams.
        {increase("bypass"), kPaced},
        {increase("stream"), 2},
        {"vestibar_tokens_total{route=\"bypass\",model=\"prom-model\",direction=\"input\"}", (3 + kPaced) * 7},
        {"vestibar_tokens_total{route=\"bypass\",model=\"prom-model\",direction=\"output\"}", (3 + kPaced) * 3},
        {"vestibar_tokens_total{route=\"stream\",model=\"prom-model\",direction=\"input\"}", 3 * 4},
        {"vestibar_tokens_total{route=\"stream\",model=\"prom-model\",direction=\"output\"}", 3 * 2},
        // Each request's times are recorded, a stream's when it has ended.
        {"sum(vestibar_added_seconds_count)", 3 + 3 + kPaced},
        {"vestibar_upstream_last_byte_seconds_count{route=\"stream\"}", 3},
        {"vestibar_stream_first_event_seconds_count", 3},
        {"vestibar_in_flight_requests", 0},
        {"vestibar_build_info{version=\"0.1.0\"}", 1},
    };
    for (const auto& e : expected) EXPECT_EQ(query(prometheus_port, e.promql), e.value) << e.promql;
    EXPECT_GT(query(prometheus_port, "process_resident_memory_bytes"), 0);
    EXPECT_GT(query(prometheus_port, "process_open_fds"), 0);

    auto text = http_exchange(vestibar.port(), get("/metrics"));
    ASSERT_TRUE(text && text->status == 200);
    EXPECT_EQ(text->headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    dir.write("metrics.txt", text->body);
    const std::string check = std::string(kPromtool) + " check metrics < metrics.txt";
    const auto checked = run_process(ProcessSpec{{"/bin/sh", "-c", check}, {}, dir.path()});
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.out + checked.err, "");
}

}  // namespace
}  // namespace vestibar::test
