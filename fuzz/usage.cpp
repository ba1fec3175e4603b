#include <algorithm>

#include "fuzz_targets.hpp"
#include "json/event_reader.hpp"
#include "stats/usage.hpp"

namespace {

// Wants every event: the reading a text gets without any value passed over.
struct EveryEvent {
    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_object_begin(boost::json::error_code&) { return true; }
    bool on_object_end(std::size_t, boost::json::error_code&) { return true; }
    bool on_array_begin(boost::json::error_code&) { return true; }
    bool on_array_end(std::size_t, boost::json::error_code&) { return true; }
    bool on_key_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
    bool on_key(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
    bool on_string_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
    bool on_string(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_double(double, boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_bool(bool, boost::json::error_code&) { return true; }
    bool on_null(boost::json::error_code&) { return true; }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
};

// The text read in pieces: of sizes drawn from the text itself when `seed` is not 0, else a byte at a time.
// What it counts, and whether it is one whole value.
vestibar::ReplyUsage read_in_pieces(std::string_view text, vestibar::UsageShapes shapes, std::uint32_t seed) {
    using vestibar::UsageReading;
    UsageReading reading(shapes);
    reading.begin_text();
    const bool bytewise = seed == 0;
    for (std::string_view rest = text; !rest.empty();) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t size = bytewise ? 1 : 1 + (seed >> 16) % 97;
        reading.read_piece(rest.substr(0, size));
        rest.remove_prefix(std::min(size, rest.size()));
    }
    // A line feed ends a number at the text's end, as the end of a data line does.
    const bool whole = reading.read_piece("\n") == UsageReading::Text::whole;
    reading.take_text();
    return {reading.tokens(), whole};
}

std::uint32_t hash(std::string_view text) {
    std::uint32_t h = 2166136261u;
    for (const char c : text) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    return h;
}

}  // namespace

// The same text as a whole reply body, as one event's payload and in pieces, in either shape: the readers
// share one scanner, the event reader's quick pass-over never skips a text that holds usage, and the
// reading in pieces counts what the reading of the whole text counts, wherever the pieces end. Reading an
// event again changes nothing: each count keeps its last value.
int vestibar::fuzz::usage(const std::uint8_t* data, std::size_t size) {
    const auto text = as_text(data, size);
    // Values passed over are read as strictly as the rest: a text is JSON for the usage reading exactly
    // when it is for a reading of every event.
    EveryEvent every;
    boost::json::error_code ec;
    const bool json = vestibar::json::read_events(text, every, ec) == text.size() && !ec;
    require(usage_from_reply(text, UsageShapes::any).is_json == json, "passing over a value accepts what reading it does");
    for (const auto shapes : {UsageShapes::chat, UsageShapes::any}) {
        const ReplyUsage reply = usage_from_reply(text, shapes);
        UsageReading event(shapes);
        event.read_event(text);
        require(event.tokens() == (reply.is_json ? reply.tokens : TokenUsage{}), "an event's counts equal the reply's");
        event.read_event(text);
        require(event.tokens() == (reply.is_json ? reply.tokens : TokenUsage{}), "a repeated event counts once");
        if (!reply.is_json) require(reply.tokens == TokenUsage{}, "no JSON, no counts");
        for (const std::uint32_t seed : {std::uint32_t{0}, hash(text) | 1u})
            require(read_in_pieces(text, shapes, seed) == reply, "a text in pieces counts as the whole text");
    }
    return 0;
}
