// The "data:" payloads of a chat-completion event stream, taken from its bytes as they arrive: a piece may
// end anywhere, lines end in LF or CR LF, and servers write "data:" with or without a blank after it. The
// other lines of the stream (comments, "event:", "id:", the blank lines between events) carry nothing a
// reader of chunks needs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vestibar {

// The payload of one line (its line end already cut), or nothing when it is not a "data:" line.
std::optional<std::string_view> data_payload(std::string_view line);

class ChatStreamLines {
public:
    // An unfinished line longer than this ends the stream: no chunk of a chat stream comes near it.
    static constexpr std::size_t max_line = 16 * 1024 * 1024;

    // Calls `each(payload)` for each "data:" line these bytes complete, in order, while it returns true;
    // the unfinished last line waits for the next bytes. False when `each` said stop or a line grew past
    // max_line; the stream is then over.
    template <typename Each>
    bool feed(std::string_view bytes, Each&& each) {
        if (!tail_.empty()) {
            const std::size_t end = bytes.find('\n');
            if (end == std::string_view::npos) return keep(bytes);
            tail_.append(bytes.substr(0, end));
            bytes.remove_prefix(end + 1);
            const std::string line = std::move(tail_);
            tail_.clear();
            if (!read_line(line, each)) return false;
        }
        for (std::size_t end = bytes.find('\n'); end != std::string_view::npos; end = bytes.find('\n')) {
            if (!read_line(bytes.substr(0, end), each)) return false;
            bytes.remove_prefix(end + 1);
        }
        return keep(bytes);
    }

private:
    template <typename Each>
    static bool read_line(std::string_view line, Each& each) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto payload = data_payload(line);
        return !payload || each(*payload);
    }

    // The unfinished line, whole lines having been read.
    bool keep(std::string_view unfinished);

    std::string tail_;
};

}  // namespace vestibar
