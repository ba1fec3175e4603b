// The line scanner inside a streamed upstream reply: it reads the server-sent events as they pass for the
// token usage they report, which the request's trace counts when the stream ends. It only reads; the
// caller forwards every chunk unchanged, in the same step in which it arrived.
//
// An event's data is its "data:" lines (one blank after the colon is not part of a line) joined by line
// feeds, up to the blank line that ends the event. A data line that ends one whole JSON value counts its
// usage there, as the line ends; a data line after one that left a value unfinished goes on with that
// value, and any other starts a new one. Whatever a line's length, the memory held stays bounded: a line
// of up to `held_line` bytes is held whole until its end arrives, a longer data line is read piece by
// piece as its bytes pass, and a longer line of another field is passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stats/usage.hpp"

namespace vestibar {

class SseTap {
public:
    // The longest unfinished line held whole from one chunk to the next.
    static constexpr std::size_t max_held_line = 65536;

    // A relayed stream is read for the usage of any API (`shapes`). Tests pass a small `held_line` to reach
    // the reading piece by piece with short lines.
    explicit SseTap(UsageShapes shapes = UsageShapes::chat, std::size_t held_line = max_held_line);

    // Reads the lines that this chunk finishes and keeps its unfinished tail, or its reading, for the next.
    void on_chunk(std::string_view chunk);

    // The usage the stream has reported so far.
    TokenUsage usage() const { return usage_.tokens(); }

private:
    // An unfinished line too long to hold: a data line being read piece by piece, or another line.
    enum class LongLine : std::uint8_t { none, data, other };

    void scan_lines(std::string_view text);
    void scan_line(std::string_view line);
    void grow_line(std::string_view piece);
    void go_long(std::string_view piece);
    void end_line();
    bool continued(std::string_view data);
    bool continues_value();
    void end_data_line();
    void keep_pending();

    std::size_t held_line_;
    std::string line_;  // the unfinished line's bytes, while it is held whole
    LongLine long_line_ = LongLine::none;
    // What the event's data lines so far leave to its next one: nothing (it starts a new value), a line that
    // was not read as one whole value (`pending_`: whether the next data line goes on with it is known once
    // it is read), or an unfinished value, read so far as `usage_`'s text in pieces.
    enum class Left : std::uint8_t { nothing, pending_line, unfinished_value };
    Left left_ = Left::nothing;
    // A view into the chunk being read, or into `pending_line_` once that chunk, or the held line, is gone.
    std::string_view pending_;
    std::string pending_line_;
    UsageReading usage_;
};

}  // namespace vestibar
