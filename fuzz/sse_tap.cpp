#include <string>

#include "fuzz_targets.hpp"
#include "stats/sse_tap.hpp"

namespace {

using vestibar::SseTap;
using vestibar::UsageShapes;

// The stream in chunks of sizes drawn from `seed` (empty chunks included) through a tap that holds lines
// of up to `held_line` bytes whole; longer ones it reads piece by piece.
SseTap read_in_chunks(std::string_view stream, std::uint8_t seed, std::size_t held_line) {
    SseTap tap(UsageShapes::any, held_line);
    std::string relayed;
    const std::size_t longest = (1 + (seed & 63)) * (seed & 128 ? 64 : 1);
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::string_view rest = stream; !rest.empty();) {
        state = state * 1103515245u + 12345u;  // bit 16 alternates often enough that chunks keep coming
        const std::string_view chunk = rest.substr(0, (state >> 16) % (1 + longest));
        tap.on_chunk(chunk);
        relayed.append(chunk);
        rest.remove_prefix(chunk.size());
    }
    vestibar::fuzz::require(relayed == stream, "the chunks relayed are the bytes received");
    return tap;
}

}  // namespace

// The first byte picks the chunk sizes and how long a line the tap holds whole, the rest is the stream.
// Wherever the chunks end, and whether a line is held whole or read piece by piece as it arrives, the tap
// counts what one pass over the whole stream counts.
int vestibar::fuzz::sse_tap(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view stream = as_text(data + 1, size - 1);
    SseTap whole(UsageShapes::any);
    whole.on_chunk(stream);
    const std::size_t short_line = 6 + (data[0] * 7u) % 58;
    require(read_in_chunks(stream, data[0], SseTap::max_held_line).usage() == whole.usage(),
            "a split stream counts as the whole stream");
    require(read_in_chunks(stream, data[0], short_line).usage() == whole.usage(),
            "a stream whose lines are read in pieces counts as the whole stream");
    return 0;
}
