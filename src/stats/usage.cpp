#include "stats/usage.hpp"

#include <cstring>

#include "json/event_reader.hpp"

namespace vestibar {
namespace {

// Reads the usage counts where `UsageShapes` says while the parser validates the whole payload; nothing is
// built. A repeated member replaces the earlier one, as it would in a parsed object.
class UsageHandler {
public:
    explicit UsageHandler(UsageShapes shapes) : any_(shapes == UsageShapes::any) {}

    std::optional<std::uint64_t> input_tokens() const { return prompt_tokens_ ? prompt_tokens_ : input_tokens_; }
    std::optional<std::uint64_t> output_tokens() const {
        return completion_tokens_ ? completion_tokens_ : output_tokens_;
    }

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }

    bool on_object_begin(boost::json::error_code&) {
        const Key opened = pending_;
        on_value(std::nullopt);
        ++depth_;
        if (opened == Key::usage) usage_depth_ = depth_;
        if (opened == Key::response) response_depth_ = depth_;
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
    enum class Key { other, usage, response, prompt_tokens, completion_tokens, input_tokens, output_tokens };
    static constexpr std::size_t kLongestKey = 17;  // "completion_tokens"

    // Every value, scalar or container, passes here once, before a container's depth is entered.
    bool on_value(std::optional<std::uint64_t> count) {
        switch (pending_) {
            case Key::usage:
                // A new "usage" member replaces whatever an earlier one held.
                prompt_tokens_.reset();
                completion_tokens_.reset();
                input_tokens_.reset();
                output_tokens_.reset();
                break;
            case Key::prompt_tokens: prompt_tokens_ = count; break;
            case Key::completion_tokens: completion_tokens_ = count; break;
            case Key::input_tokens: input_tokens_ = count; break;
            case Key::output_tokens: output_tokens_ = count; break;
            case Key::other:
            case Key::response: break;
        }
        pending_ = Key::other;
        return true;
    }

    bool close() {
        if (depth_ == usage_depth_) usage_depth_ = 0;
        if (depth_ == response_depth_) response_depth_ = 0;
        --depth_;
        return true;
    }

    // Keys arrive unescaped, possibly in parts; `total` is the length so far.
    void collect_key(boost::json::string_view part, std::size_t total) {
        if (total > kLongestKey) return;
        std::memcpy(key_ + (total - part.size()), part.data(), part.size());
    }

    // A key means something only where the usage object can be: at the top, in the top-level "response",
    // or directly inside the usage object.
    Key classify_key(std::size_t length) const {
        if (length > kLongestKey) return Key::other;
        const std::string_view key(key_, length);
        if (depth_ == 1) {
            if (key == "usage") return Key::usage;
            if (any_ && key == "response") return Key::response;
            return Key::other;
        }
        if (depth_ == usage_depth_) {
            if (key == "prompt_tokens") return Key::prompt_tokens;
            if (key == "completion_tokens") return Key::completion_tokens;
            if (any_ && key == "input_tokens") return Key::input_tokens;
            if (any_ && key == "output_tokens") return Key::output_tokens;
            return Key::other;
        }
        if (depth_ == 2 && response_depth_ == 2 && key == "usage") return Key::usage;
        return Key::other;
    }

    bool any_;                        // the Responses API's forms too
    std::size_t depth_ = 0;           // containers open around the current position
    std::size_t usage_depth_ = 0;     // the depth of the usage object's members; 0 outside it
    std::size_t response_depth_ = 0;  // 2 inside the top-level "response" object, else 0
    Key pending_ = Key::other;
    char key_[kLongestKey] = {};
    std::optional<std::uint64_t> prompt_tokens_;
    std::optional<std::uint64_t> completion_tokens_;
    std::optional<std::uint64_t> input_tokens_;
    std::optional<std::uint64_t> output_tokens_;
};

// A key can only be "usage" (or a count) if the text spells it literally or uses a \u escape somewhere
// (JSON has no other way to write a letter), so stream events without them, such as the chunks that
// carry "usage":null, are passed over without parsing. Every count's name of the Responses API ends in
// "_tokens" as the chat ones do.
// The names are looked for without their opening quote: a search is led by its first byte, and quotes
// are everywhere in JSON.
bool may_hold_usage(std::string_view text, UsageShapes shapes) {
    constexpr auto npos = std::string_view::npos;
    if (text.find("\\u") != npos) return true;
    if (shapes == UsageShapes::any) return text.find("_tokens\"") != npos && text.find("usage\"") != npos;
    return text.find("prompt_tokens\"") != npos && text.find("completion_tokens\"") != npos &&
           text.find("usage\"") != npos;
}

// Validates the whole text as one JSON value while picking out the top-level usage counts.
bool scan_usage(std::string_view text, UsageHandler& out) {
    boost::json::error_code ec;
    const std::size_t used = json::read_events(text, out, ec);
    return !ec && used == text.size();
}

}  // namespace

ReplyUsage usage_from_reply(std::string_view body, UsageShapes shapes) {
    UsageHandler usage(shapes);
    ReplyUsage counts;
    counts.is_json = scan_usage(body, usage);
    if (counts.is_json) {
        counts.prompt_tokens = usage.input_tokens().value_or(0);
        counts.completion_tokens = usage.output_tokens().value_or(0);
    }
    return counts;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> usage_from_sse_payload(std::string_view payload,
                                                                              UsageShapes shapes) {
    UsageHandler usage(shapes);
    if (!may_hold_usage(payload, shapes) || !scan_usage(payload, usage)) return std::nullopt;
    const auto input = usage.input_tokens();
    const auto output = usage.output_tokens();
    if (!input || !output) return std::nullopt;
    return std::pair{*input, *output};
}

}  // namespace vestibar
