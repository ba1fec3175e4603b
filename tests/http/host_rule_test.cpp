// Which Host a loopback-bound server answers: the rule on its own, over a table of Host values, then through a
// real server, where a refused request must reach no endpoint and carry nothing of it back.
#include "http/host_rule.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_http.hpp"
#include "support/http_call.hpp"
#include "support/test_server.hpp"

namespace vestibar {
namespace {

namespace ip = boost::asio::ip;

TEST(HostRule, LoopbackBoundAnswersLoopbackNamesAndTheAllowedOnes) {
    const HostRule rule = HostRule::for_bound_address(ip::make_address("127.0.0.1"), {"devbox.lan", "Build-01"});
    struct Case {
        std::string_view host;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"localhost", true},
        {"localhost:8080", true},
        {"LocalHost:8080", true},
        {"app.localhost:3000", true},
        {"a.b.LOCALHOST", true},
        {"127.0.0.1", true},
        {"127.0.0.1:8080", true},
        {"127.255.3.4:1", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        {"[0:0:0:0:0:0:0:1]:8080", true},
        {"[::ffff:127.0.0.1]:8080", true},
        {"localhost:", true},  // an empty port is allowed by the URI syntax
        {"devbox.lan:8080", true},
        {"DEVBOX.LAN", true},
        {"build-01", true},
        // A page whose own name was rebound to 127.0.0.1 sends that name.
        {"attacker.example:8080", false},
        {"attacker.example", false},
        {"localhost.attacker.example", false},
        {"attackerlocalhost", false},
        {".localhost", false},
        {"localhost.", false},
        {"devbox.lan.attacker.example", false},
        {"128.0.0.1:8080", false},
        {"0.0.0.0:8080", false},
        {"192.168.1.2", false},
        {"127.1", false},
        {"2130706433", false},
        {"[::2]:8080", false},
        {"[::1", false},
        {"::1", false},
        {"[devbox.lan]", false},
        {"localhost:80x", false},
        {"localhost:8080:1", false},
        {"localhost x", false},
        {"", false},
        {":8080", false},
    };
    for (const auto& c : cases) EXPECT_EQ(rule.allows_host(c.host), c.allowed) << "Host: " << c.host;
}

Request with_fields(std::vector<HeaderField> fields) {
    Request r;
    r.method = "GET";
    r.target = "/stats";
    for (auto& f : fields) r.fields.push_back(f);
    return r;
}

// No Host is answered as before the rule (HTTP/1.0); every Host field must pass, in any case of its name.
TEST(HostRule, JudgesEveryHostFieldAndLetsARequestWithoutOneThrough) {
    const HostRule rule = HostRule::for_bound_address(ip::make_address("::1"), {});
    EXPECT_TRUE(rule.allows(with_fields({})));
    EXPECT_TRUE(rule.allows(with_fields({{"user-agent", "x"}})));
    EXPECT_TRUE(rule.allows(with_fields({{"HOST", "localhost:1"}})));
    EXPECT_FALSE(rule.allows(with_fields({{"Host", "attacker.example"}})));
    EXPECT_FALSE(rule.allows(with_fields({{"host", "localhost"}, {"host", "attacker.example"}})));
    EXPECT_FALSE(rule.allows(with_fields({{"host", ""}})));
}

TEST(HostRule, BoundElsewhereEveryHostIsAnswered) {
    for (const char* bound : {"0.0.0.0", "::", "192.168.1.2", "10.0.0.1"}) {
        const HostRule rule = HostRule::for_bound_address(ip::make_address(bound), {});
        EXPECT_TRUE(rule.allows_host("attacker.example:8080")) << bound;
        EXPECT_TRUE(rule.allows(with_fields({{"host", "anything at all"}}))) << bound;
    }
    for (const char* bound : {"127.0.0.1", "127.0.0.2", "::1", "::ffff:127.0.0.1"})
        EXPECT_FALSE(HostRule::for_bound_address(ip::make_address(bound), {}).allows_host("attacker.example"))
            << bound;
}

}  // namespace

namespace test {
namespace {

std::string request(std::string_view method, std::string_view target, std::string_view host_line,
                    std::string_view body = "") {
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" + std::string(host_line);
    if (!body.empty())
        r += "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
    return r + "connection: close\r\n\r\n" + std::string(body);
}

// Through a real loopback-bound server: every kind of path (a chat completion, a relayed path, the figures,
// the page, a preflight, an unknown path) is refused for a rebound name before any endpoint sees it, and
// answered for a loopback Host, an allowed name, or none.
TEST(HostRuleEndToEnd, ARebindingPageGetsNothingFromAnyPath) {
    FakeHttpServer upstream{always(http_reply(200, R"({"id":"r1","object":"response"})"))};
    Config config = test_config(upstream.url() + "/v1", "http://127.0.0.1:9");
    config.server.allowed_hosts = {"devbox.lan"};
    TestServer server(std::move(config));
    const std::string port = std::to_string(server.port());
    const std::string chat_body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";

    struct Path {
        std::string_view method;
        std::string_view target;
        std::string_view body;
    };
    const std::vector<Path> paths = {
        {"POST", "/v1/chat/completions", chat_body},
        {"GET", "/v1/responses/resp_1", ""},
        {"GET", "/stats", ""},
        {"GET", "/dashboard/data", ""},
        {"GET", "/dashboard", ""},
        {"GET", "/metrics", ""},
        {"OPTIONS", "/v1/chat/completions", ""},
        {"GET", "/nope", ""},
    };
    for (const auto& p : paths) {
        for (const std::string& host : {"attacker.example:" + port, std::string("ATTACKER.example")}) {
            auto r = http_exchange(server.port(), request(p.method, p.target, "Host: " + host + "\r\n", p.body));
            ASSERT_TRUE(r) << p.target;
            EXPECT_EQ(r->status, 403) << p.method << " " << p.target << " Host: " << host;
            EXPECT_EQ(r->body.find('{'), std::string::npos) << p.target;
            EXPECT_EQ(r->headers["connection"], "close");
        }
    }
    EXPECT_EQ(upstream.requests().size(), 0u);
    const auto stats = http_exchange(server.port(), request("GET", "/stats", "Host: 127.0.0.1:" + port + "\r\n"));
    ASSERT_TRUE(stats);
    EXPECT_NE(stats->body.find(R"("requests_processed":0)"), std::string::npos) << stats->body;

    for (const std::string& host_line : {"Host: 127.0.0.1:" + port + "\r\n", "Host: localhost:" + port + "\r\n",
                                        "host: [::1]:" + port + "\r\n", "Host: devbox.lan:" + port + "\r\n",
                                        std::string()}) {
        const auto health = http_exchange(server.port(), request("GET", "/health", host_line));
        ASSERT_TRUE(health) << host_line;
        EXPECT_EQ(health->status, 200) << host_line;
        const auto relayed = http_exchange(server.port(), request("GET", "/v1/responses/resp_1", host_line));
        ASSERT_TRUE(relayed) << host_line;
        EXPECT_EQ(relayed->status, 200) << host_line;
        const auto preflight = http_exchange(server.port(), request("OPTIONS", "/v1/chat/completions", host_line));
        ASSERT_TRUE(preflight) << host_line;
        EXPECT_EQ(preflight->status, 200) << host_line;
    }
    EXPECT_EQ(upstream.requests().size(), 5u);
}

}  // namespace
}  // namespace test
}  // namespace vestibar
