// The client a request came from, as the ledger names it: the first product name of its User-Agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vestibar {

// "claude-cli/1.0.3 (external, cli)" -> "claude-cli"; "OpenAI/JS 4.2" -> "OpenAI". At most 64 bytes of
// letters, digits and "-._+!#$%&'*^`|~" (a header token's characters, "/" ending it); "unknown" when there is
// no header or it starts with anything else.
std::string client_name(std::optional<std::string_view> user_agent);

}  // namespace vestibar
