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

namespace vestibar {

class SseTap {
public:
    // The longest unfinished line carried from one chunk to the next; a longer one is dropped.
    static constexpr std::size_t max_unfinished_line = 65536;

    // Where the stream comes from, and so where its usage is counted: an upstream stream's under the
    // stream counters and its model's entry, the local model's under the local model's counters.
    enum class Source { upstream, local_model };

    // `stats` must outlive the tap.
    SseTap(std::string model, SharedStats& stats, Source source = Source::upstream)
        : model_(std::move(model)), stats_(&stats), source_(source) {}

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
    Source source_;
    std::uint64_t input_tokens_ = 0;
    std::uint64_t output_tokens_ = 0;
};

}  // namespace vestibar
