// The line scanner inside a streamed upstream reply: it reads the server-sent events as they pass for the
// token usage they report, which the request's trace counts when the stream ends. It only reads; the
// caller forwards every chunk unchanged, in the same step in which it arrived.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "stats/usage.hpp"

namespace vestibar {

class SseTap {
public:
    // The longest unfinished line carried from one chunk to the next; a longer one is dropped.
    static constexpr std::size_t max_unfinished_line = 65536;

    // A relayed stream is read for the usage of any API (`shapes`).
    explicit SseTap(UsageShapes shapes = UsageShapes::chat) : usage_(shapes) {}

    // Scans the complete lines that this chunk finishes and keeps its unfinished tail for the next one.
    void on_chunk(std::string_view chunk);

    // The usage the stream has reported so far.
    TokenUsage usage() const { return usage_.tokens(); }

private:
    void scan_lines(std::string_view text);
    void scan_line(std::string_view line);
    void keep_tail(std::string_view tail);

    std::string buffer_;  // bytes after the last line feed seen
    UsageReading usage_;
};

}  // namespace vestibar
