// The two APIs the coding agents speak besides chat completions, whose requests the local route can answer.
#pragma once

#include <cstdint>
#include <string_view>

namespace vestibar {

enum class AgentApi : std::uint8_t { messages, responses };

// "/v1/messages", "/v1/responses": the one path of each API that the local route answers.
std::string_view answered_path(AgentApi api);

}  // namespace vestibar
