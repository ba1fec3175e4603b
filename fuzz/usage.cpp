#include "fuzz_targets.hpp"
#include "stats/usage.hpp"

// The same text as a whole reply body and as one event's payload, in either shape: both readers share
// one scanner, so counts found in the payload are the reply's counts too.
int vestibar::fuzz::usage(const std::uint8_t* data, std::size_t size) {
    const auto text = as_text(data, size);
    for (const auto shapes : {UsageShapes::chat, UsageShapes::any}) {
        const ReplyUsage reply = usage_from_reply(text, shapes);
        const auto event = usage_from_sse_payload(text, shapes);
        if (event) {
            require(reply.is_json, "an event with usage is JSON");
            require(reply.prompt_tokens == event->first && reply.completion_tokens == event->second,
                    "an event's counts equal the reply's");
        }
        if (!reply.is_json) require(reply.prompt_tokens == 0 && reply.completion_tokens == 0, "no JSON, no counts");
    }
    return 0;
}
