// The line scanner inside a streamed upstream reply: it reads the server-sent events as they pass and
// adds the token usage they report to the statistics. It only reads; the caller forwards every chunk
// unchanged, in the same step in which it arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "stats/stats.hpp"
#include "stats/usage.hpp"

namespace vestibar {

class SseTap {
public:
    // The longest unfinished line carried from one chunk to the next; a longer one is dropped.
    static constexpr std::size_t max_unfinished_line = 65536;

    // Where the usage a stream reports is added: a chat stream's to the stream totals, a relayed one's as
    // the bypass's is.
    using UsageCounter = void (Stats::*)(std::string_view model, std::uint64_t input, std::uint64_t output);

    // `stats` must outlive the tap. A relayed stream is read for the usage of any API (`shapes`).
    SseTap(std::string model, SharedStats& stats, UsageCounter counter = &Stats::add_stream_usage,
           UsageShapes shapes = UsageShapes::chat)
        : model_(std::move(model)), stats_(&stats), counter_(counter), shapes_(shapes) {}

    // Scans the complete lines that this chunk finishes and keeps its unfinished tail for the next one.
    void on_chunk(std::string_view chunk);

    // The usage counted from this stream so far.
    std::uint64_t input_tokens() const { return input_tokens_; }
    std::uint64_t output_tokens() const { return output_tokens_; }

private:
    void scan_lines(std::string_view text);
    void scan_line(std::string_view line);
    void keep_tail(std::string_view tail);

    std::string buffer_;  // bytes after the last line feed seen
    std::string model_;
    SharedStats* stats_;
    UsageCounter counter_;
    UsageShapes shapes_;
    std::uint64_t input_tokens_ = 0;
    std::uint64_t output_tokens_ = 0;
};

}  // namespace vestibar
