/*
 * Reduces a User-Agent header to its leading run of token characters, behind optional blanks,
 * copied into a string of its own.
 */
#include "ledger/client_name.hpp"

namespace vestibar {
namespace {

constexpr std::size_t kMaxClientName = 64;

bool token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._+!#$%&'*^`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string client_name(std::optional<std::string_view> user_agent) {
    if (!user_agent) return "unknown";
    std::string_view text = *user_agent;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // Stops at the first other character: "curl/8.5" gives n = 4 and "curl", while "(x)" gives 0.
    std::size_t n = 0;
    while (n < text.size() && n < kMaxClientName && token_char(text[n])) ++n;
    if (n == 0) return "unknown";
    return std::string(text.substr(0, n));
}

}  // namespace vestibar
