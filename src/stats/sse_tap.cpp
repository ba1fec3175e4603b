#include "stats/sse_tap.hpp"

namespace vestibar {
namespace {

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kDone = "[DONE]";

// After one very long line the buffer's memory is given back rather than kept for the whole stream.
constexpr std::size_t kKeptCapacity = 2 * SseTap::max_unfinished_line;

}  // namespace

void SseTap::on_chunk(std::string_view chunk) {
    if (!buffer_.empty()) {
        const std::size_t end = chunk.find('\n');
        if (end == std::string_view::npos) {
            // Still no line end: keep growing the unfinished line unless it would exceed the bound,
            // in which case it is dropped now rather than after the copy.
            if (buffer_.size() + chunk.size() > max_unfinished_line) {
                buffer_.clear();
            } else {
                buffer_.append(chunk);
            }
            return;
        }
        buffer_.append(chunk.substr(0, end));
        scan_line(buffer_);
        buffer_.clear();
        if (buffer_.capacity() > kKeptCapacity) buffer_.shrink_to_fit();
        chunk.remove_prefix(end + 1);
    }
    // The common case: whole lines are scanned where they lie in the chunk; only the tail is copied.
    const std::size_t last = chunk.rfind('\n');
    if (last == std::string_view::npos) {
        keep_tail(chunk);
        return;
    }
    scan_lines(chunk.substr(0, last + 1));
    keep_tail(chunk.substr(last + 1));
}

void SseTap::scan_lines(std::string_view text) {
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        scan_line(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
}

void SseTap::scan_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < kDataPrefix.size() || !line.starts_with(kDataPrefix)) return;
    const std::string_view payload = line.substr(kDataPrefix.size());
    if (payload == kDone) return;
    usage_.read_event(payload);
}

void SseTap::keep_tail(std::string_view tail) {
    if (tail.size() > max_unfinished_line) {
        buffer_.clear();
        return;
    }
    buffer_.assign(tail);
}

}  // namespace vestibar
