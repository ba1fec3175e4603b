// Token counts read from an upstream reply or from one server-sent event, for the statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace vestibar {

struct ReplyUsage {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    bool is_json = false;  // the body parsed as one JSON value
    bool operator==(const ReplyUsage&) const = default;
};

// "usage.prompt_tokens" and "usage.completion_tokens" of a reply body; each counts only when it is a
// non-negative integer written without fraction or exponent, else 0. A body that is not JSON gives 0, 0.
ReplyUsage usage_from_reply(std::string_view body);

// The (prompt, completion) token counts of a "data: " payload, only when both are present as
// non-negative integers that fit 64 bits.
std::optional<std::pair<std::uint64_t, std::uint64_t>> usage_from_sse_payload(std::string_view payload);

}  // namespace vestibar
