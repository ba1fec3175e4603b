#include "fuzz_targets.hpp"
#include "stats/usage.hpp"

// The same text as a whole reply body and as one event's payload, in either shape: both readers share
// one scanner, and the event reader's quick pass-over never skips a text that holds usage. Reading an
// event again changes nothing: each count keeps its last value.
int vestibar::fuzz::usage(const std::uint8_t* data, std::size_t size) {
    const auto text = as_text(data, size);
    for (const auto shapes : {UsageShapes::chat, UsageShapes::any}) {
        const ReplyUsage reply = usage_from_reply(text, shapes);
        UsageReading event(shapes);
        event.read_event(text);
        require(event.tokens() == (reply.is_json ? reply.tokens : TokenUsage{}), "an event's counts equal the reply's");
        event.read_event(text);
        require(event.tokens() == (reply.is_json ? reply.tokens : TokenUsage{}), "a repeated event counts once");
        if (!reply.is_json) require(reply.tokens == TokenUsage{}, "no JSON, no counts");
    }
    return 0;
}
