#include "fuzz_targets.hpp"
#include "stats/sse_tap.hpp"

namespace {

// Such a line is dropped when it spans chunks and scanned when it arrives whole, by design.
bool has_overlong_line(std::string_view stream) {
    for (std::size_t end; (end = stream.find('\n')) != std::string_view::npos; stream.remove_prefix(end + 1))
        if (end > vestibar::SseTap::max_unfinished_line) return true;
    return false;
}

}  // namespace

// The first byte picks the chunk sizes (empty chunks included), the rest is the stream. Wherever the
// chunks end, the tap counts what one pass over the whole stream counts.
int vestibar::fuzz::sse_tap(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view stream = as_text(data + 1, size - 1);
    SseTap whole(UsageShapes::any);
    whole.on_chunk(stream);
    SseTap split(UsageShapes::any);
    std::string relayed;
    const std::size_t longest = (1 + (data[0] & 63)) * (data[0] & 128 ? 64 : 1);
    std::uint32_t state = data[0] * 2654435761u + 1;
    for (std::string_view rest = stream; !rest.empty();) {
        state = state * 1103515245u + 12345u;  // bit 16 alternates often enough that chunks keep coming
        const std::string_view chunk = rest.substr(0, (state >> 16) % (1 + longest));
        split.on_chunk(chunk);
        relayed.append(chunk);
        rest.remove_prefix(chunk.size());
    }
    require(relayed == stream, "the chunks relayed are the bytes received");
    if (!has_overlong_line(stream))
        require(split.usage() == whole.usage(), "a split stream counts as the whole stream");
    return 0;
}
