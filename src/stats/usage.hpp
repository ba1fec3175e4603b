// Token usage read from upstream replies and server-sent events, for the statistics and the metrics: one
// reading for chat completions, the Responses API and the Messages API, whole replies and streams alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vestibar {

// What one request cost, as the upstream bills it.
struct TokenUsage {
    std::uint64_t input = 0;         // every prompt token, those read from or written to the cache included
    std::uint64_t cached_input = 0;  // of input, read from the upstream's prompt cache
    std::uint64_t cache_write = 0;   // of input, written to that cache
    std::uint64_t output = 0;
    std::uint64_t reasoning = 0;  // of output, spent on reasoning
    bool operator==(const TokenUsage&) const = default;
};

// Where usage is read, and under which names. `chat`: the top-level "usage" with "prompt_tokens",
// "completion_tokens" and their details' "cached_tokens" and "reasoning_tokens", as chat completions
// report it. `any` adds, for relayed requests, the "usage" of a top-level "response" (the Responses API's
// stream events) or "message" (the Messages API's message_start), and the names of those two APIs:
// "input_tokens", "output_tokens", their details, "cache_read_input_tokens" and
// "cache_creation_input_tokens". A chat name, when present, wins over the other names of the same count.
// A count counts only when it is a non-negative integer written without fraction or exponent that fits
// 64 bits; any other value is as if the count were absent.
enum class UsageShapes { chat, any };

// The usage counts of one reply as read so far. Each count keeps the last value read for it, so a stream
// that spreads its usage over events (the Messages API's message_start and message_delta) or repeats it
// counts each count once; a count never read is 0.
class UsageReading {
public:
    explicit UsageReading(UsageShapes shapes = UsageShapes::chat);
    ~UsageReading();
    UsageReading(UsageReading&&) noexcept;
    UsageReading& operator=(UsageReading&&) noexcept;

    // Reads a whole reply body; false, and nothing taken from it, when it is not one JSON value.
    bool read_reply(std::string_view body);
    // Reads one event's data, held whole. True when it was read as one JSON value; false when it is none, or
    // when it cannot hold usage and was passed over unparsed.
    bool read_event(std::string_view payload);

    // A text read in pieces as they arrive, for event data too long to hold or spread over several lines:
    // the parser keeps its place (a few bytes for each level of nesting), never the text. `begin_text`
    // drops a text begun before; `read_piece` tells where the text stands after the piece: the start of a
    // JSON value, one whole value (blanks may still follow), or neither; `take_text` ends it, taking its
    // counts as `read_reply` does when it is one whole value.
    enum class Text : std::uint8_t { unfinished, whole, broken };
    void begin_text();
    Text read_piece(std::string_view piece);
    void take_text();

    TokenUsage tokens() const;

private:
    struct Pieces;
    bool scan(std::string_view text);

    static constexpr std::size_t kFields = 10;  // the names a count is read under (usage.cpp)
    UsageShapes shapes_;
    std::array<std::uint64_t, kFields> values_{};  // by field
    std::uint16_t seen_ = 0;                      // a bit for each field read
    std::unique_ptr<Pieces> pieces_;              // made for the first text read in pieces
};

struct ReplyUsage {
    TokenUsage tokens;
    bool is_json = false;  // the body parsed as one JSON value
    bool operator==(const ReplyUsage&) const = default;
};

// The usage of a whole reply body, 0 where absent. A body that is not JSON counts 0.
ReplyUsage usage_from_reply(std::string_view body, UsageShapes shapes = UsageShapes::chat);

}  // namespace vestibar
