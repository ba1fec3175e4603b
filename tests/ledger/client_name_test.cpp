/*
 * Checks how client_name cuts a short client name from an optional user-agent text: leading blanks
 * are skipped, the name ends at the first character that cannot belong to it, and "unknown" stands
 * in when nothing is left.
 */
#include <gtest/gtest.h>

#include "ledger/client_name.hpp"

namespace vestibar {
namespace {

TEST(ClientName, TheFirstProductNameWithoutItsVersion) {
    const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
        {"claude-cli/1.0.83 (external, cli)", "claude-cli"},
        {"codex_cli_rs/0.27.0 (Debian 12; x86_64) xterm", "codex_cli_rs"},
        {"opencode/0.5.1 ai-sdk/provider-utils/3.0.0", "opencode"},
        {"OpenAI/JS 4.104.0", "OpenAI"},
        {"  curl/8.1", "curl"},
        {std::nullopt, "unknown"},
        {"", "unknown"},
        {"/1.0", "unknown"},
        {"(compatible; bot)", "unknown"},
        {"\x01evil/1", "unknown"},
        {"name\xc3\xa9/1", "name"},  // a byte beyond ASCII ends the name
        {"a\"b/1", "a"},
    };
    for (const auto& [agent, client] : cases) EXPECT_EQ(client_name(agent), client) << agent.value_or("(none)");
    // Names are cut at 64 characters: of 200 here, 64 remain.
    EXPECT_EQ(client_name(std::string(200, 'x') + "/1"), std::string(64, 'x'));
}

}  // namespace
}  // namespace vestibar
