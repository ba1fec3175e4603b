// The upstream client over TLS: certificates and host names are verified, connections are reused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/fake_http.hpp"
#include "support/fake_tls.hpp"
#include "support/http_call.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_server.hpp"

namespace vestibar::test {
namespace {

TEST(TlsUpstream, VerifiesCertificateAndHostNameAndReusesConnections) {
    // Trust only certificate A; the process loads its trust store on first TLS use.
    ScratchDir dir;
    const auto trusted = dir.path() / "trusted.pem";
    std::ofstream(trusted) << kLocalhostCertA;
    ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);

    const std::string completion = R"({"id":"x","usage":{"prompt_tokens":2,"completion_tokens":1}})";
    FakeTlsServer good(kLocalhostCertA, kLocalhostKeyA, http_reply(200, completion));
    FakeTlsServer untrusted(kLocalhostCertB, kLocalhostKeyB, http_reply(200, completion));
    const std::string body = R"({"model":"m","messages":[]})";
    const std::string bypass = "x-vestibar-bypass: true\r\n";

    struct Case {
        std::string base;
        int status;
        std::string why;
    } cases[] = {
        {"https://localhost:" + std::to_string(good.port()) + "/v1", 200, "trusted certificate for the name"},
        {"https://127.0.0.1:" + std::to_string(good.port()) + "/v1", 502, "certificate does not name the host"},
        {"https://localhost:" + std::to_string(untrusted.port()) + "/v1", 502, "self-signed, not trusted"},
    };
    for (const auto& c : cases) {
        TestServer server(test_config(c.base, "http://127.0.0.1:1"));
        for (int i = 0; i < 3; ++i) {
            auto r = http_exchange(server.port(), post_json("/v1/chat/completions", body, bypass));
            ASSERT_TRUE(r) << c.why;
            EXPECT_EQ(r->status, c.status) << c.why << ": " << r->body;
            if (c.status == 200) EXPECT_EQ(r->body, completion);
            else EXPECT_NE(r->body.find("Failed to call upstream"), std::string::npos) << r->body;
        }
    }
    EXPECT_EQ(good.requests_served(), 3);
    // The three good requests reuse connections (at most one per event loop); the three refused
    // ones each tried a handshake.
    EXPECT_LE(good.connections_accepted(), 5);
    EXPECT_EQ(untrusted.requests_served(), 0);
}

}  // namespace
}  // namespace vestibar::test
