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

// Where usage is read, and under which names. `chat`: the top-level "usage" with "prompt_tokens" and
// "completion_tokens", as chat completions have always been counted. `any` adds the Responses API's forms
// for relayed requests: the "usage" of a top-level "response" (as its stream events carry it), and the
// names "input_tokens" and "output_tokens", each taken when the chat name of the same count is absent.
// A count counts only when it is a non-negative integer written without fraction or exponent that fits
// 64 bits.
enum class UsageShapes { chat, any };

// The input and output counts of a reply body, 0 where absent. A body that is not JSON gives 0, 0.
ReplyUsage usage_from_reply(std::string_view body, UsageShapes shapes = UsageShapes::chat);

// The (input, output) counts of a "data: " payload, only when both are present.
std::optional<std::pair<std::uint64_t, std::uint64_t>> usage_from_sse_payload(
    std::string_view payload, UsageShapes shapes = UsageShapes::chat);

}  // namespace vestibar
