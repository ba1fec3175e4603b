// What a client sends reaches the upstream, and what clients read from the upstream's reply reaches the
// client, on every route that goes upstream: members the records do not model, the developer role, parts
// of other types, the client's end-to-end headers one way and the upstream's request id, retry and rate
// limit headers the other. The local model gets none of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/chat_samples.hpp"
#include "support/fake_http.hpp"
#include "support/http_call.hpp"
#include "support/test_server.hpp"

namespace vestibar::test {
namespace {

// Sends one awkward chat request down four routes through a real server set between two fake ones,
// then compares what both fakes received with what the client got back. The constants make up the
// request and the upstream's reply fields, kRoutes picks the path by classification, bypass header
// or stream flag, and upstream_answering plays the upstream. The fakes must exist before the
// server under test, because its config takes their URLs. One test runs with the default config,
// the other with forwarding of unknown members switched off.
constexpr std::string_view kMessages =
    R"([{"role":"developer","content":"be terse"},{"role":"user","content":[{"type":"text","text":"why does this fail","cache_control":{"type":"ephemeral"}},{"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}}]}])";
// Starts with a comma so that it can follow either the messages or the stream flag. The numbers
// would expose a parse and rewrite: 12345678901234567890 is above the signed 64-bit maximum, and
// 1.50e+2 has a spelling that a serializer is unlikely to reproduce.
constexpr std::string_view kUnknownMembers =
    R"(,"response_format":{"type":"json_schema","json_schema":{"name":"r","strict":true,"schema":{"type":"object"}}},"max_completion_tokens":12345678901234567890,"reasoning_effort":"low","x":1.50e+2)";

// The connection field names x-hop, which makes that field hop-by-hop like keep-alive and te. The
// last line ends in CRLF too, so a route's own fields can be appended directly.
const std::string kClientFields =
    "authorization: Bearer sk-test\r\nOpenAI-Project: proj_1\r\nOpenAI-Organization: org_1\r\nuser-agent: agent/1.0\r\n"
    "x-title: Caf\xc3\xa9\r\nconnection: keep-alive, x-hop\r\nx-hop: 1\r\nkeep-alive: timeout=5\r\nte: trailers\r\n"
    "accept-encoding: gzip\r\nproxy-authorization: Basic abc\r\nx-vestibar-trace: 1\r\n";

// The first five must come back to the client; set-cookie, server, x-other and keep-alive must
// not.
constexpr std::string_view kReplyFields =
    "x-request-id: req-7\r\nretry-after: 2\r\nretry-after-ms: 2000\r\nx-ratelimit-remaining-requests: 9\r\n"
    "OpenAI-Processing-Ms: 12\r\nset-cookie: s=1\r\nserver: up\r\nx-other: o\r\nkeep-alive: timeout=5\r\n";

// JSON for a plain request, an event stream for a streaming one, under the reply fields, with `status`.
FakeHttpServer::Script upstream_answering(int status) {
    return [status](FakeConnection& c, const ReceivedRequest& r) {
        // Matches the exact spelling request_body writes, with no space after the colon; another
        // spelling would get the plain JSON reply.
        if (r.body.find(R"("stream":true)") == std::string::npos) {
            c.write(http_reply(status, completion_body(3, 2), "application/json", kReplyFields));
            return;
        }
        c.write("HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-type: text/event-stream\r\n" +
                std::string(kReplyFields) + "transfer-encoding: chunked\r\n\r\n");
        c.write(chunk(usage_event(3, 2) + "data: [DONE]\n\n"));
        // The zero-length chunk ends the body; without it the reader could not tell that the
        // stream is complete.
        c.write("0\r\n\r\n");
    };
}

struct Route {
    const char* name;
    std::string classification;  // the local model's answer
    std::string fields;          // besides the client's
    bool stream;
    // True where the request is classified first: the local model is then asked once and the reply
    // carries x-vestibar-request-id.
    bool pipeline;
};

// The last two rows give the local model an empty object to answer, since the test expects it not
// to be asked on those routes.
const std::vector<Route> kRoutes = {
    {"remote_only", R"({"intent":"ARCHITECTURE","confidence":0.9,"reasoning":"r"})", "", false, true},
    {"local_then_remote", R"({"intent":"DEBUG","confidence":0.9,"reasoning":"r"})", "", false, true},
    {"bypass", "{}", "x-vestibar-bypass: true\r\n", false, false},
    {"streaming", "{}", "", true, false},
};

// The order of members matters, as the tests compare bytes: model, messages, the stream flag if
// asked for, then the unknown members.
std::string request_body(bool stream) {
    return R"({"model":"m","messages":)" + std::string(kMessages) + (stream ? R"(,"stream":true)" : "") +
           std::string(kUnknownMembers) + "}";
}

TEST(Forwarding, EverythingTheClientSendsReachesTheUpstreamAndTheUpstreamsFieldsComeBack) {
    // The error status runs through the same checks because a client needs the retry and rate
    // limit fields most on a 429.
    for (const int status : {200, 429}) {
        for (const auto& route : kRoutes) {
            SCOPED_TRACE(std::string(route.name) + " " + std::to_string(status));
            // New fakes in each round keep the request counts at zero and make requests()[0] this
            // round's request.
            FakeHttpServer upstream(upstream_answering(status));
            FakeHttpServer llm(always(classification_reply(route.classification)));
            TestServer server(test_config(upstream.url() + "/v1", llm.url()));

            auto r = http_exchange(server.port(), post_json("/v1/chat/completions", request_body(route.stream),
                                                            kClientFields + route.fields));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, status);
            // Exactly one, even for a 429 with retry-after: the server passes the refusal on and
            // does not retry. The assertion also guards the index below.
            ASSERT_EQ(upstream.requests().size(), 1u);
            const auto got = upstream.requests()[0];
            // A stream asks for usage at its end: spliced in before the closing brace, every other byte kept.
            const std::string expected_body =
                route.stream ? R"({"model":"m","messages":)" + std::string(kMessages) + R"(,"stream":true)" +
                                   std::string(kUnknownMembers) + R"(,"stream_options":{"include_usage":true}})"
                             : request_body(false);
            EXPECT_EQ(got.body, expected_body);
            for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                     {"authorization", "Bearer sk-test"}, {"openai-project", "proj_1"},
                     {"openai-organization", "org_1"},    {"user-agent", "agent/1.0"},
                     {"x-title", "Caf\xc3\xa9"},         {"content-type", "application/json"}}) {
                // The placeholder turns a missing field into a readable mismatch instead of an
                // exception from at().
                EXPECT_EQ(got.headers.count(name) ? got.headers.at(name) : "<absent>", value) << name;
            }
            for (const char* name : {"x-hop", "keep-alive", "te", "accept-encoding", "proxy-authorization",
                                     "x-vestibar-trace", "x-vestibar-bypass"})
                EXPECT_EQ(got.headers.count(name), 0u) << name;
            // The host field has to name the upstream being called, not the host the client
            // addressed.
            EXPECT_NE(got.headers.at("host"), "localhost");

            for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                     {"x-request-id", "req-7"}, {"retry-after", "2"}, {"retry-after-ms", "2000"},
                     {"x-ratelimit-remaining-requests", "9"}, {"openai-processing-ms", "12"}}) {
                EXPECT_EQ(r->headers.count(name) ? r->headers.at(name) : "<absent>", value) << name;
            }
            for (const char* name : {"set-cookie", "server", "x-other", "keep-alive"})
                EXPECT_EQ(r->headers.count(name), 0u) << name;
            EXPECT_EQ(r->headers.count("x-vestibar-request-id"), route.pipeline ? 1u : 0u);

            // The local model is asked about the user's text alone, as it always was.
            ASSERT_EQ(llm.requests().size(), route.pipeline ? 1u : 0u);
            if (route.pipeline) {
                const auto asked = llm.requests()[0];
                // The doubled backslash looks for a JSON-escaped newline, as the body is JSON
                // text. The closing quote shows that nothing follows the user's text, so the audio
                // part left no trace.
                EXPECT_NE(asked.body.find("User request:\\nwhy does this fail\""), std::string::npos) << asked.body;
                for (const char* absent : {"be terse", "response_format", "cache_control", "input_audio"})
                    EXPECT_EQ(asked.body.find(absent), std::string::npos) << absent;
                // The client's key and identity are meant for the upstream and must not reach the
                // local model.
                for (const char* name : {"authorization", "openai-project", "user-agent", "x-title"})
                    EXPECT_EQ(asked.headers.count(name), 0u) << name;
            }
        }
    }
}

// Switched off, the upstream gets the records alone and only the client's authorization; what the
// upstream's reply carries still comes back.
TEST(Forwarding, SwitchedOffTheRecordsAloneGoUpstream) {
    for (const auto& route : kRoutes) {
        SCOPED_TRACE(route.name);
        FakeHttpServer upstream(upstream_answering(200));
        FakeHttpServer llm(always(classification_reply(route.classification)));
        auto config = test_config(upstream.url() + "/v1", llm.url());
        config.server.forward_unknown_members = false;
        TestServer server(config);

        auto r = http_exchange(server.port(), post_json("/v1/chat/completions", request_body(route.stream),
                                                        kClientFields + route.fields));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        ASSERT_EQ(upstream.requests().size(), 1u);
        const auto got = upstream.requests()[0];
        // The developer role and the audio part survive because the records model them;
        // cache_control and the four trailing members are gone. For a stream, the usage request
        // still follows the stream flag.
        EXPECT_EQ(got.body,
                  R"({"model":"m","messages":[{"role":"developer","content":"be terse"},{"role":"user","content":[{"type":"text","text":"why does this fail"},{"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}}]}])" +
                      std::string(route.stream ? R"(,"stream":true,"stream_options":{"include_usage":true})" : "") +
                      "}");
        std::vector<std::string> names;
        for (const auto& [name, value] : got.headers) names.push_back(name);
        // Compares the complete list, so one extra forwarded field fails the test. The names are
        // in alphabetical order, as the header map is expected to yield them.
        EXPECT_EQ(names, (std::vector<std::string>{"authorization", "content-length", "content-type", "host"}));
        EXPECT_EQ(r->headers["x-request-id"], "req-7");
    }
}

}  // namespace
}  // namespace vestibar::test
