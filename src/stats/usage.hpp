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

// Usage is read from the top-level "usage", or from the "usage" of a top-level "response" (as the
// Responses API's stream events carry it). Its input count is "prompt_tokens", else "input_tokens"; its
// output count "completion_tokens", else "output_tokens". A count counts only when it is a non-negative
// integer written without fraction or exponent that fits 64 bits.

// The counts of a reply body, 0 where absent. A body that is not JSON gives 0, 0.
ReplyUsage usage_from_reply(std::string_view body);

// The (input, output) counts of a "data: " payload, only when both are present.
std::optional<std::pair<std::uint64_t, std::uint64_t>> usage_from_sse_payload(std::string_view payload);

}  // namespace vestibar
