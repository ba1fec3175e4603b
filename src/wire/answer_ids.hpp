// The ids an answer of the local route carries, in each API's usual forms ("msg_…", "resp_…", "fc_…",
// and the ids of the local model's tool calls), drawn from a seed the caller takes from its own randomness, so that the
// translations stay pure and their tests repeatable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/agent_api.hpp"

namespace vestibar {

class AnswerIds {
public:
    AnswerIds(std::uint64_t seed_high, std::uint64_t seed_low) : state_{seed_high, seed_low} {}

    // `prefix` then 24 characters of base 62: "msg_01…", "resp_…".
    std::string next(std::string_view prefix);
    // "toolu_vestibar_…" (Messages) or "call_vestibar_…" (a Responses call_id): recognised by
    // is_local_tool_call_id from the id alone, in this process or a later one.
    std::string tool_call(AgentApi api);

private:
    std::uint64_t draw();
    std::uint64_t state_[2];
};

bool is_local_tool_call_id(std::string_view id);

}  // namespace vestibar
