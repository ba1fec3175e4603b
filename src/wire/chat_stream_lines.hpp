// The data payloads of the local model's chat-completion event stream, from bytes that arrive split
// anywhere: each "data:" line (one blank after the colon optional, ended by LF or CRLF) is handed on whole;
// other lines (event names, ids, comments, the blank lines between events) are passed over.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/sse.hpp"

namespace vestibar {

class ChatStreamLines {
public:
    // A longer line is no chunk of a chat completion: the stream is refused rather than held in memory.
    static constexpr std::size_t max_line = 16 * 1024 * 1024;

    // Calls `payload(std::string_view) -> bool` for each data line these bytes complete, in order, until it
    // returns false. False when it did, or when an unfinished line grew past max_line.
    template <typename F>
    bool feed(std::string_view bytes, F&& payload);
    // The stream's end: its last line, when no line feed ended it, is complete too.
    template <typename F>
    bool finish(F&& payload);

private:
    template <typename F>
    static bool line(std::string_view text, F& payload);

    std::string unfinished_;
};

template <typename F>
bool ChatStreamLines::line(std::string_view text, F& payload) {
    if (text.ends_with('\r')) text.remove_suffix(1);
    // An empty data line carries no event.
    const auto data = sse_data(text);
    return !data || data->empty() || payload(*data);
}

template <typename F>
bool ChatStreamLines::feed(std::string_view bytes, F&& payload) {
    std::size_t end = bytes.find('\n');
    if (!unfinished_.empty() && end != std::string_view::npos) {
        // Only the line that began in an earlier piece is copied; whole lines are read where they lie.
        if (unfinished_.size() + end > max_line) return false;
        unfinished_.append(bytes.substr(0, end));
        const std::string text = std::move(unfinished_);
        unfinished_.clear();
        if (!line(text, payload)) return false;
        bytes.remove_prefix(end + 1);
        end = bytes.find('\n');
    }
    for (; end != std::string_view::npos; end = bytes.find('\n')) {
        if (!line(bytes.substr(0, end), payload)) return false;
        bytes.remove_prefix(end + 1);
    }
    if (unfinished_.size() + bytes.size() > max_line) return false;
    unfinished_.append(bytes);
    return true;
}

template <typename F>
bool ChatStreamLines::finish(F&& payload) {
    const std::string text = std::move(unfinished_);
    unfinished_.clear();
    return text.empty() || line(text, payload);
}

}  // namespace vestibar
