// What the composition root builds from the configuration: an upstream URL the client could not send to
// stops start-up, named by its field; each relayed prefix gets the upstream it names.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/server.hpp"

namespace vestibar {
namespace {

TEST(AppState, UpstreamUrlsTheClientCannotSendToStopStartUpNamingTheField) {
    struct Case {
        const char* name;
        std::string upstream_url;
        std::vector<RelayPath> relay_paths;
        std::optional<std::string> error;  // the start of the validation text; none: it starts
    };
    const Case cases[] = {
        {"defaults", "https://api.openai.com/v1", default_relay_paths(), std::nullopt},
        {"own upstreams", "http://127.0.0.1:1/v1",
         {"/v1/responses", {"/v1/messages", "https://a.example/v1"}, {"/v1/files", "http://[::1]:9/x/v1?k=1"}},
         std::nullopt},
        {"upstream without a scheme", "api.openai.com/v1", {}, "server.upstream-url: invalid URL: "},
        {"upstream of another scheme", "ftp://a.example/v1", {}, "server.upstream-url: URL scheme is not allowed: ftp"},
        {"entry without a host", "https://api.openai.com/v1", {"/v1/responses", {"/v1/messages", "https:///v1"}},
         "server.relay-paths[1].upstream-url: URL has no host"},
        {"entry empty", "https://api.openai.com/v1", {{"/v1/messages", ""}},
         "server.relay-paths[0].upstream-url: invalid URL: "},
        {"entry of another scheme", "https://api.openai.com/v1", {{"/v1/messages", "ws://a.example/v1"}},
         "server.relay-paths[0].upstream-url: URL scheme is not allowed: ws"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        config.server.upstream_url = c.upstream_url;
        config.server.relay_paths = c.relay_paths;
        auto state = build_app_state(config);
        if (!c.error) {
            ASSERT_TRUE(state.ok()) << state.error().debug();
            continue;
        }
        ASSERT_FALSE(state.ok());
        const auto& config_error = state.error().config_error();
        ASSERT_TRUE(config_error.has_value()) << state.error().debug();
        EXPECT_EQ(config_error->kind, ConfigError::Kind::Validation);
        EXPECT_TRUE(config_error->detail.starts_with(*c.error)) << config_error->detail;
    }
}

// A plain entry shares the client of server.upstream-url; an entry with its own upstream has a client of
// its own, so its connections are pooled apart from the others'.
TEST(AppState, EachRelayedPrefixGoesToTheUpstreamItNames) {
    Config config;
    config.server.upstream_url = "https://main.example/v1";
    config.server.relay_paths = {"/v1/responses", {"/v1/messages", "https://other.example/v1"}, "/v1/files"};
    auto state = build_app_state(config);
    ASSERT_TRUE(state.ok()) << state.error().debug();
    const auto& relays = (*state)->relay_upstreams;
    ASSERT_EQ(relays.size(), 3u);
    EXPECT_EQ(relays[0].prefix, "/v1/responses");
    EXPECT_EQ(relays[0].url, "https://main.example/v1");
    EXPECT_EQ(relays[0].client, (*state)->http_client);
    EXPECT_EQ(relays[1].prefix, "/v1/messages");
    EXPECT_EQ(relays[1].url, "https://other.example/v1");
    ASSERT_NE(relays[1].client, nullptr);
    EXPECT_NE(relays[1].client, (*state)->http_client);
    EXPECT_EQ(relays[1].client->settings().total_timeout, (*state)->http_client->settings().total_timeout);
    EXPECT_EQ(relays[2].client, (*state)->http_client);
}

}  // namespace
}  // namespace vestibar
