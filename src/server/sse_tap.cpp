#include "server/sse_tap.hpp"

#include <cstring>

#include <boost/json/basic_parser_impl.hpp>

namespace vestibar {
namespace {

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kDone = "[DONE]";

// Far deeper than any usage event; the parser recurses once per level, so this also bounds its stack.
constexpr std::size_t kMaxDepth = 128;

// After one very long line the buffer's memory is given back rather than kept for the whole stream.
constexpr std::size_t kKeptCapacity = 2 * SseTap::max_unfinished_line;

// Reads "usage" and its two counts while the parser validates the whole payload; nothing is built.
// A repeated member replaces the earlier one, as it would in a parsed object.
class UsageHandler {
public:
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }

    bool on_object_begin(boost::json::error_code&) {
        const bool opens_usage = depth_ == 1 && pending_ == Key::usage;
        on_value(std::nullopt);
        ++depth_;
        if (opens_usage) in_usage_ = true;
        return true;
    }
    bool on_object_end(std::size_t, boost::json::error_code&) { return close(); }
    bool on_array_begin(boost::json::error_code&) {
        on_value(std::nullopt);
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, boost::json::error_code&) { return close(); }

    bool on_key_part(boost::json::string_view part, std::size_t total, boost::json::error_code&) {
        collect_key(part, total);
        return true;
    }
    bool on_key(boost::json::string_view part, std::size_t total, boost::json::error_code&) {
        collect_key(part, total);
        pending_ = classify_key(total);
        return true;
    }

    bool on_string_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
    bool on_string(boost::json::string_view, std::size_t, boost::json::error_code&) { return on_value(std::nullopt); }
    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_int64(std::int64_t n, boost::json::string_view, boost::json::error_code&) {
        return on_value(n >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(n)) : std::nullopt);
    }
    bool on_uint64(std::uint64_t n, boost::json::string_view, boost::json::error_code&) { return on_value(n); }
    // Fractions, exponents and integers beyond 64 bits all arrive here; none of them is a count.
    bool on_double(double, boost::json::string_view, boost::json::error_code&) { return on_value(std::nullopt); }
    bool on_bool(bool, boost::json::error_code&) { return on_value(std::nullopt); }
    bool on_null(boost::json::error_code&) { return on_value(std::nullopt); }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    enum class Key { other, usage, prompt_tokens, completion_tokens };
    static constexpr std::size_t kLongestKey = 17;  // "completion_tokens"

    // Every value, scalar or container, passes here once, before a container's depth is entered.
    bool on_value(std::optional<std::uint64_t> count) {
        if (depth_ == 1 && pending_ == Key::usage) {
            // A new "usage" member replaces whatever an earlier one held.
            prompt_tokens.reset();
            completion_tokens.reset();
        } else if (depth_ == 2 && in_usage_) {
            if (pending_ == Key::prompt_tokens) prompt_tokens = count;
            if (pending_ == Key::completion_tokens) completion_tokens = count;
        }
        pending_ = Key::other;
        return true;
    }

    bool close() {
        --depth_;
        if (depth_ <= 1) in_usage_ = false;
        return true;
    }

    // Keys arrive unescaped, possibly in parts; `total` is the length so far.
    void collect_key(boost::json::string_view part, std::size_t total) {
        if (total > kLongestKey) return;
        std::memcpy(key_ + (total - part.size()), part.data(), part.size());
    }

    Key classify_key(std::size_t length) const {
        if (length > kLongestKey) return Key::other;
        const std::string_view key(key_, length);
        if (depth_ == 1) return key == "usage" ? Key::usage : Key::other;
        if (depth_ == 2 && in_usage_) {
            if (key == "prompt_tokens") return Key::prompt_tokens;
            if (key == "completion_tokens") return Key::completion_tokens;
        }
        return Key::other;
    }

    std::size_t depth_ = 0;  // containers open around the current position
    bool in_usage_ = false;  // the container at depth 2 is the top-level "usage" object
    Key pending_ = Key::other;
    char key_[kLongestKey] = {};
};

// A key can only be "usage" if the payload spells it literally or uses a \u escape somewhere (JSON
// has no other way to write a letter), so events without either are passed over without parsing.
bool may_hold_usage(std::string_view payload) {
    return payload.find("\"usage\"") != std::string_view::npos || payload.find("\\u") != std::string_view::npos;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> sse_usage(std::string_view payload) {
    if (!may_hold_usage(payload)) return std::nullopt;
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    boost::json::basic_parser<UsageHandler> parser(options);
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, payload.data(), payload.size(), ec);
    if (ec || used != payload.size()) return std::nullopt;
    const UsageHandler& usage = parser.handler();
    if (!usage.prompt_tokens || !usage.completion_tokens) return std::nullopt;
    return std::pair{*usage.prompt_tokens, *usage.completion_tokens};
}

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
    const auto usage = sse_usage(payload);
    if (!usage || (usage->first == 0 && usage->second == 0)) return;
    stats_->update([&](Stats& stats) { stats.add_stream_usage(model_, usage->first, usage->second); });
}

void SseTap::keep_tail(std::string_view tail) {
    if (tail.size() > max_unfinished_line) {
        buffer_.clear();
        return;
    }
    buffer_.assign(tail);
}

}  // namespace vestibar
