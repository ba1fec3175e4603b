// Which web pages may read the server's own pages: the rule on its own, over a table of Origin and
// Sec-Fetch-Site values, then through a real server, against each kind of path and each kind of preflight.
#include "http/origin_rule.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_http.hpp"
#include "support/http_call.hpp"
#include "support/test_server.hpp"

namespace vestibar {
namespace {

// What the tables expect: from the rule itself, refused is an empty result and the other two are
// the kinds of Readers. The end-to-end test further down uses the same values, but reads them off
// the status and the headers.
enum class Outcome { refused, same_origin, listed };

struct RuleCase {
    // Names and values stay in the case they are written in, since some cases check that case
    // makes no difference.
    std::vector<HeaderField> fields;
    Outcome outcome;
};

// Method and target are the same for each case, so only the header fields can change the outcome.
Request request_with(const std::vector<HeaderField>& fields) {
    Request r;
    r.method = "GET";
    r.target = "/usage";
    for (const auto& f : fields) r.fields.push_back(f);
    return r;
}

TEST(OriginRule, AnswersItsOwnOriginTheListedOnesAndClientsThatAreNoBrowser) {
    const OriginRule rule({"http://localhost:3000", "HTTPS://Tools.Example", "http://devbox:80",
                           "https://secure.example:443", "http://[::1]:9000"});
    const HeaderField host{"Host", "127.0.0.1:8080"};
    // Without an Origin, only Sec-Fetch-Site: cross-site refuses. With one, the Origin must equal
    // the Host's or be listed; cross-site still overrules a match with the Host, but not a listed
    // origin. An empty Origin counts as present and is refused.
    const std::vector<RuleCase> cases = {
        // curl, Prometheus, the CLI: neither field.
        {{host}, Outcome::same_origin},
        {{}, Outcome::same_origin},
        {{host, {"Sec-Fetch-Site", "same-origin"}}, Outcome::same_origin},
        {{host, {"Sec-Fetch-Site", "none"}}, Outcome::same_origin},  // typed into the address bar
        {{host, {"Sec-Fetch-Site", "same-site"}}, Outcome::same_origin},
        // A link, an image or a script on another site names no origin.
        {{host, {"Sec-Fetch-Site", "cross-site"}}, Outcome::refused},
        {{host, {"sec-fetch-site", "Cross-Site"}}, Outcome::refused},
        {{host, {"Origin", "http://127.0.0.1:8080"}}, Outcome::same_origin},
        {{{"HOST", "LocalHost:8080"}, {"origin", "http://localhost:8080"}}, Outcome::same_origin},
        {{{"Host", "localhost"}, {"Origin", "http://localhost"}}, Outcome::same_origin},
        {{{"Host", "localhost:80"}, {"Origin", "http://localhost"}}, Outcome::same_origin},
        {{{"Host", "[::1]:8080"}, {"Origin", "http://[::1]:8080"}}, Outcome::same_origin},
        {{host, {"Origin", "http://127.0.0.1:8080"}, {"Sec-Fetch-Site", "cross-site"}}, Outcome::refused},
        {{host, {"Origin", "http://127.0.0.1:8081"}}, Outcome::refused},  // another port is another origin
        {{host, {"Origin", "http://127.0.0.1"}}, Outcome::refused},
        {{host, {"Origin", "https://127.0.0.1:8080"}}, Outcome::refused},
        {{host, {"Origin", "http://localhost:8080"}}, Outcome::refused},
        {{host, {"Origin", "http://127.0.0.1:8080.attacker.example"}}, Outcome::refused},
        {{host, {"Origin", "http://attacker.example"}}, Outcome::refused},
        {{host, {"Origin", "null"}}, Outcome::refused},  // a sandboxed frame, a file, a redirect
        {{host, {"Origin", ""}}, Outcome::refused},
        {{{"Origin", "http://127.0.0.1:8080"}}, Outcome::refused},  // no Host to be the same origin as
        {{host, {"Origin", "http://localhost:3000"}}, Outcome::listed},
        // A listed origin is mostly another site.
        {{host, {"Origin", "http://localhost:3000"}, {"Sec-Fetch-Site", "cross-site"}}, Outcome::listed},
        {{host, {"Origin", "https://tools.example"}}, Outcome::listed},
        {{host, {"Origin", "http://devbox"}}, Outcome::listed},
        {{host, {"Origin", "https://secure.example"}}, Outcome::listed},
        {{host, {"Origin", "http://[::1]:9000"}}, Outcome::listed},
        {{host, {"Origin", "http://localhost:3001"}}, Outcome::refused},
        {{host, {"Origin", "https://localhost:3000"}}, Outcome::refused},
        {{host, {"Origin", "http://localhost:3000/"}}, Outcome::refused},
        {{host, {"Origin", "http://tools.example"}}, Outcome::refused},
        {{host, {"Origin", "http://devbox:8080"}}, Outcome::refused},
    };
    for (const auto& c : cases) {
        // Spells out the fields, so that a failure names the case it came from.
        std::string shown;
        for (const auto& f : c.fields) shown += std::string(f.name) + ": " + std::string(f.value) + "; ";
        const auto admitted = rule.admit(request_with(c.fields));
        if (c.outcome == Outcome::refused) {
            EXPECT_FALSE(admitted) << shown;
            // A refusal leaves nothing to dereference, so the checks below must not run for it.
            continue;
        }
        // An assertion, not an expectation, because the lines below dereference the result.
        ASSERT_TRUE(admitted) << shown;
        if (c.outcome == Outcome::same_origin) {
            EXPECT_EQ(admitted->kind, Readers::Kind::same_origin) << shown;
            continue;
        }
        EXPECT_EQ(admitted->kind, Readers::Kind::listed) << shown;
        // The browser compares its own serialization: it comes back as sent.
        EXPECT_EQ(admitted->origin, *request_with(c.fields).field("origin")) << shown;
    }
    // A default-built rule lists no origins, so the one accepted above as listed is refused here.
    EXPECT_FALSE(OriginRule().admit(request_with({host, {"Origin", "http://localhost:3000"}})));
}

}  // namespace

namespace test {
namespace {

// The one origin both servers below are set up to allow. It is written just as a browser sends it,
// because the reply header is compared with this text.
constexpr std::string_view kListed = "http://localhost:3000";

// Each header line has to bring its own \r\n, as request() pastes the text in directly after the
// Host line. Empty text stands for a client that sends neither field.
struct HeaderCase {
    std::string lines;  // Origin and Sec-Fetch-Site lines, as sent
    Outcome outcome;    // on an own page
};

std::string request(std::string_view method, std::string_view target, std::string_view port,
                    std::string_view lines) {
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::string(port) + "\r\n" + std::string(lines);
    // Only a POST carries a body, and its content-length tells the server where that body ends.
    // The bypass field asks for the completion to be relayed to the upstream, which the tests
    // replace with a fake server.
    if (method == "POST") {
        const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
        r += "content-type: application/json\r\nx-vestibar-bypass: true\r\ncontent-length: " +
             std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
        return r;
    }
    return r + "connection: close\r\n\r\n";
}

std::vector<HeaderCase> header_cases(const std::string& port) {
    const std::string own = "http://127.0.0.1:" + port;
    // Any port but the server's own will do: a server on 40123 gets 1 here, and one on port 1 gets
    // 2, so the two never coincide.
    const std::string other_port = "http://127.0.0.1:" + std::to_string(std::stoi(port) == 1 ? 2 : 1);
    // Five cases are same origin, two are listed and six are refused. The count of answered data
    // requests in the test below rests on this split.
    return {
        {"", Outcome::same_origin},
        {"Sec-Fetch-Site: same-origin\r\n", Outcome::same_origin},
        {"Sec-Fetch-Site: none\r\n", Outcome::same_origin},
        {"Sec-Fetch-Site: cross-site\r\n", Outcome::refused},
        {"Origin: " + own + "\r\n", Outcome::same_origin},
        {"Origin: " + own + "\r\nSec-Fetch-Site: same-origin\r\n", Outcome::same_origin},
        {"Origin: " + other_port + "\r\nSec-Fetch-Site: same-site\r\n", Outcome::refused},
        {"Origin: http://localhost:" + port + "\r\n", Outcome::refused},
        {"Origin: https://127.0.0.1:" + port + "\r\n", Outcome::refused},
        {"Origin: null\r\n", Outcome::refused},
        {"Origin: http://attacker.example\r\nSec-Fetch-Site: cross-site\r\n", Outcome::refused},
        {"Origin: " + std::string(kListed) + "\r\nSec-Fetch-Site: cross-site\r\n", Outcome::listed},
        {"Origin: " + std::string(kListed) + "\r\n", Outcome::listed},
    };
}

struct Path {
    std::string_view method;
    std::string_view target;
    // True where the origin rule applies; false where any web page may read the reply.
    bool own_page;
};

// The own pages include a target with a query and an unknown name under /dashboard, which must be
// refused like the real ones. /dashboard/data has to stay in exactly one row, since its requests
// are counted.
const std::vector<Path> kPaths = {
    {"GET", "/usage?by=model", true},
    {"GET", "/dashboard/data", true},
    {"GET", "/dashboard", true},
    {"GET", "/dashboard/chart.min.js", true},
    {"GET", "/dashboard/nope", true},
    {"GET", "/metrics", true},
    {"POST", "/v1/chat/completions", false},
    {"GET", "/v1/models", false},
    {"GET", "/health", false},
    {"GET", "/stats", false},
    {"GET", "/v1/responses/resp_1", false},
    {"GET", "/nope", false},
};

// The count of answered /dashboard/data requests on /metrics.
std::string data_requests_line(std::uint16_t port) {
    // Sends neither Origin nor Sec-Fetch-Site, so the rule admits it as a client that is no
    // browser.
    const auto metrics = http_exchange(port, "GET /metrics HTTP/1.1\r\nconnection: close\r\n\r\n");
    if (!metrics) return "";
    // The series ends in the space before the value, so what follows it up to the line end is the
    // number alone.
    const std::string series = "vestibar_requests_total{endpoint=\"/dashboard/data\",route=\"none\",status=\"2xx\"} ";
    const auto at = metrics->body.find(series);
    // An empty string can't equal a count, so a missing series fails the comparison in the test.
    if (at == std::string::npos) return "";
    // The length is the distance from the start of the series to the line end, less the series
    // itself. With the series at 500, 80 characters long, and the line end at 581, one character
    // is taken from 580.
    return metrics->body.substr(at + series.size(), metrics->body.find('\n', at) - at - series.size());
}

// Every Origin and Sec-Fetch-Site case against every kind of path: an own page refuses another page with
// 403, the usual error body and nothing of its data, and never says "*"; the API paths, relayed ones and
// unknown ones answer every page as before.
TEST(OriginRuleEndToEnd, OwnPagesAnswerTheirOwnOriginAndTheListedOnesApiPathsEveryPage) {
    FakeHttpServer upstream{always(http_reply(200, R"({"id":"r1","object":"response"})"))};
    Config config = test_config(upstream.url() + "/v1", "http://127.0.0.1:9");
    config.server.allowed_origins = {std::string(kListed)};
    TestServer server(std::move(config));
    const std::string port = std::to_string(server.port());
    // The whole body is compared with the server's own refusal, so any page data added to it would
    // fail the test, while a change of its wording would not.
    const std::string refusal = origin_refused_reply().body;

    // Counts the requests to /dashboard/data that the rule should admit, to be compared afterwards
    // with the server's own figure.
    std::size_t data_answered = 0;
    for (const auto& c : header_cases(port)) {
        for (const auto& p : kPaths) {
            auto r = http_exchange(server.port(), request(p.method, p.target, port, c.lines));
            ASSERT_TRUE(r) << p.target << " with " << c.lines;
            const std::string shown = std::string(p.method) + " " + std::string(p.target) + " with " + c.lines;
            const auto allow_origin = r->headers.find("access-control-allow-origin");
            if (!p.own_page) {
                // Only the 403 is ruled out, because the list also holds an unknown path, which
                // need not succeed.
                EXPECT_NE(r->status, 403) << shown;
                ASSERT_NE(allow_origin, r->headers.end()) << shown;
                EXPECT_EQ(allow_origin->second, "*") << shown;
                continue;
            }
            // Checked before the outcomes part, as refusals need it too: the reply depends on both
            // fields, and a cache must not hand one page's reply to another.
            EXPECT_EQ(r->headers["vary"], "origin, sec-fetch-site") << shown;
            if (c.outcome == Outcome::refused) {
                EXPECT_EQ(r->status, 403) << shown;
                EXPECT_EQ(r->body, refusal) << shown;
                EXPECT_EQ(r->headers["content-type"], "application/json") << shown;
                EXPECT_EQ(r->headers["connection"], "close") << shown;
                EXPECT_EQ(allow_origin, r->headers.end()) << shown;
                continue;
            }
            // Again only the 403 is ruled out, since /dashboard/nope is admitted by the rule
            // without being a page that exists.
            EXPECT_NE(r->status, 403) << shown;
            if (p.target == "/dashboard/data") ++data_answered;
            if (c.outcome == Outcome::listed) {
                ASSERT_NE(allow_origin, r->headers.end()) << shown;
                // The listed origin is named itself, never "*", which would let every page read
                // the reply.
                EXPECT_EQ(allow_origin->second, kListed) << shown;
            } else {
                // A browser needs no permission to read its own origin, so the header stays out.
                EXPECT_EQ(allow_origin, r->headers.end()) << shown;
            }
        }
    }
    // A refused request reaches no endpoint.
    EXPECT_EQ(data_requests_line(server.port()), std::to_string(data_answered));
    // Thirteen header cases less the six refused ones leave seven, with one data request each. A
    // case added to header_cases() that is not refused raises this number.
    EXPECT_EQ(data_answered, 7u);
}

// A preflight on an own page allows no method, header or origin, a listed origin's included; another page's
// gets 403. On an API path it allows any page, as before.
TEST(OriginRuleEndToEnd, PreflightsOfOwnPagesAllowNothing) {
    FakeHttpServer upstream{always(http_reply(200, "{}"))};
    Config config = test_config(upstream.url() + "/v1", "http://127.0.0.1:9");
    config.server.allowed_origins = {std::string(kListed)};
    TestServer server(std::move(config));
    const std::string port = std::to_string(server.port());
    // These are the fields a browser adds when it asks leave for a JSON POST from another origin.
    const std::string asks = "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n";

    struct Case {
        std::string_view target;
        std::string origin;
        int status;
        // Whether the reply may carry any access-control header; the status alone does not tell,
        // as an own page answers 200 without allowing anything.
        bool allows;
    };
    // The listed origin gets 200 but no allow header, so a browser would still hold back the
    // request it asked about. The API paths allow even an origin that is not listed.
    const std::vector<Case> cases = {
        {"/usage", "", 200, false},
        {"/usage", "http://127.0.0.1:" + port, 200, false},
        {"/dashboard/data", std::string(kListed), 200, false},
        {"/metrics", std::string(kListed), 200, false},
        {"/usage", "http://attacker.example", 403, false},
        {"/dashboard", "null", 403, false},
        {"/v1/chat/completions", "http://attacker.example", 200, true},
        {"/v1/responses", "http://attacker.example", 200, true},
        {"/stats", "", 200, true},
    };
    for (const auto& c : cases) {
        // An empty origin means that no Origin line is sent at all, which differs from an Origin
        // with an empty value.
        const std::string origin_line = c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n";
        auto r = http_exchange(server.port(), request("OPTIONS", c.target, port, origin_line + asks));
        ASSERT_TRUE(r) << c.target;
        const std::string shown = std::string(c.target) + " from " + c.origin;
        EXPECT_EQ(r->status, c.status) << shown;
        if (!c.allows) {
            // Looks for the prefix and not for single names, so that any header of this family on
            // an own page fails the test.
            for (const auto& [name, value] : r->headers)
                EXPECT_FALSE(name.starts_with("access-control-")) << shown << ": " << name << ": " << value;
            continue;
        }
        EXPECT_EQ(r->headers["access-control-allow-origin"], "*") << shown;
        EXPECT_EQ(r->headers["access-control-allow-methods"], "GET,POST,OPTIONS") << shown;
        EXPECT_EQ(r->headers["access-control-allow-headers"], "*") << shown;
    }
    // The server answers preflights itself, those for the /v1 paths included, so the upstream sees
    // none of them.
    EXPECT_EQ(upstream.requests().size(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace vestibar
