#include "stats/sse_tap.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "base/sse.hpp"

namespace vestibar {
namespace {

using Text = UsageReading::Text;

constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kDone = "[DONE]";
// "data:" and the blank that may follow: enough of a line to tell a long one's field and where its data starts.
constexpr std::size_t kFieldHead = kDataPrefix.size() + 1;

bool lies_in(std::string_view part, const std::string& whole) {
    const std::less_equal<const char*> at_or_before;
    return at_or_before(whole.data(), part.data()) &&
           at_or_before(part.data() + part.size(), whole.data() + whole.size());
}

}  // namespace

SseTap::SseTap(UsageShapes shapes, std::size_t held_line)
    : held_line_(std::max(held_line, kFieldHead)), usage_(shapes) {}

void SseTap::on_chunk(std::string_view chunk) {
    if (long_line_ != LongLine::none || !line_.empty()) {
        const std::size_t end = chunk.find('\n');
        grow_line(chunk.substr(0, end));
        if (end == std::string_view::npos) return;
        end_line();
        chunk.remove_prefix(end + 1);
    }
    // The common case: whole lines are read where they lie in the chunk; only the tail is copied.
    const std::size_t last = chunk.rfind('\n');
    if (last != std::string_view::npos) {
        scan_lines(chunk.substr(0, last + 1));
        chunk.remove_prefix(last + 1);
    }
    keep_pending();
    if (!chunk.empty()) grow_line(chunk);
}

void SseTap::scan_lines(std::string_view text) {
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        scan_line(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
}

void SseTap::scan_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {  // the event ends: what its data left unfinished is dropped
        left_ = Left::nothing;
        return;
    }
    const auto data = sse_data(line);
    if (!data) return;
    if (left_ != Left::nothing && continued(*data)) return;
    if (*data == kDone) return;
    if (!usage_.read_event(*data)) {
        pending_ = *data;
        left_ = Left::pending_line;
    }
}

// Bytes of the unfinished line: held while the line is short enough, else read or passed over as they come.
// Inlined: with small chunks it runs for each of them.
[[gnu::always_inline]] inline void SseTap::grow_line(std::string_view piece) {
    switch (long_line_) {
        case LongLine::data: usage_.read_piece(piece); return;
        case LongLine::other: return;
        case LongLine::none: break;
    }
    if (line_.size() + piece.size() <= held_line_) {
        line_.append(piece);
        return;
    }
    go_long(piece);
}

// The line outgrows what is held; its first bytes tell a data line, whose data so far is read now. Out of
// line, as rare, so that growing a held line stays small.
[[gnu::noinline]] void SseTap::go_long(std::string_view piece) {
    if (line_.size() < kFieldHead) {
        const std::size_t head = kFieldHead - line_.size();
        line_.append(piece.substr(0, head));
        piece.remove_prefix(std::min(head, piece.size()));
    }
    const auto data = sse_data(line_);
    if (!data) {
        long_line_ = LongLine::other;
    } else {
        long_line_ = LongLine::data;
        if (!continues_value()) usage_.begin_text();
        usage_.read_piece(*data);
        usage_.read_piece(piece);
    }
    line_.clear();
}

// The unfinished line's end has arrived. A long data line's carriage return went to the reader with the
// rest: to JSON it is a blank, as is the line feed that follows it, so it counts as if it were cut off.
void SseTap::end_line() {
    switch (long_line_) {
        case LongLine::data: end_data_line(); break;
        case LongLine::other: break;
        case LongLine::none:
            scan_line(line_);
            if (left_ == Left::pending_line && lies_in(pending_, line_)) {
                // The line waits for the next one: its bytes are kept, no copy made.
                const auto at = static_cast<std::size_t>(pending_.data() - line_.data());
                std::swap(line_, pending_line_);
                pending_ = std::string_view(pending_line_).substr(at, pending_.size());
            }
            break;
    }
    long_line_ = LongLine::none;
    line_.clear();
}

// Out of line: the data lines of most streams are one whole value each, and the loop over lines stays small.
[[gnu::noinline]] bool SseTap::continued(std::string_view data) {
    if (!continues_value()) return false;
    usage_.read_piece(data);
    end_data_line();
    return true;
}

// Whether a data line goes on with the value the event's earlier data lines left unfinished; a line that
// was waiting for this one is read first.
bool SseTap::continues_value() {
    if (left_ == Left::pending_line) {
        usage_.begin_text();
        usage_.read_piece(pending_);
        end_data_line();
    }
    return left_ == Left::unfinished_value;
}

// The line feed that joins an event's data lines, a blank to JSON, also ends a number at the line's end.
void SseTap::end_data_line() {
    const Text text = usage_.read_piece("\n");
    if (text == Text::whole) usage_.take_text();
    left_ = text == Text::unfinished ? Left::unfinished_value : Left::nothing;
}

// A waiting line outlives the chunk it lies in: copied when short, else read now.
void SseTap::keep_pending() {
    if (left_ != Left::pending_line || lies_in(pending_, pending_line_)) return;
    if (pending_.size() > held_line_) {
        continues_value();
        return;
    }
    pending_line_.assign(pending_);
    pending_ = pending_line_;
}

}  // namespace vestibar
