/*
 * Judges a request target and finds the model name in a body, working on the text alone. The
 * target is cut at its first "?"; the path is checked segment by segment and the query byte by
 * byte, and what comes back is a copy of the input's own bytes, with escapes still encoded. The
 * model comes from a handler that the JSON reader drives over the body, and a fallback stands in
 * when the reading fails or finds no usable name.
 */
#include "api/relay_rules.hpp"

#include <cstring>

#include "api/bodies.hpp"
#include "json/event_reader.hpp"

namespace vestibar {
namespace {

constexpr std::string_view kApiRoot = "/v1";

// Gives -1 for a character that is no hex digit, so both digits must be checked before they are
// combined.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 3986 pchar, less the percent sign: unreserved, sub-delims, ":" and "@".
bool is_path_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating NUL of the set, so '\0' has to be ruled out first.
    return c != '\0' && std::strchr("-._~!$&'()*+,;=:@", c) != nullptr;
}

// A segment that means itself on any server: no dot segment however written, no encoded separator.
bool plain_segment(std::string_view segment) {
    // Both counts are of decoded characters, not bytes: "%2e." is four bytes but two characters,
    // both dots.
    std::size_t dots = 0;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < segment.size(); ++i, ++chars) {
        char c = segment[i];
        if (c == '%') {
            // Two digits must follow the sign: "%4" fails with 0 + 2 >= 2, "%41" goes on.
            if (i + 2 >= segment.size()) return false;
            const int high = hex_value(segment[i + 1]);
            const int low = hex_value(segment[i + 2]);
            if (high < 0 || low < 0) return false;
            // The decoded byte is used for the checks alone. Apart from the two separators it may
            // be one that is refused when written raw, such as the space in "%20".
            c = static_cast<char>(high * 16 + low);
            if (c == '/' || c == '\\') return false;
            // Steps over the two digits; the loop's own step then counts the whole escape as one
            // character.
            i += 2;
        } else if (!is_path_char(c)) {
            return false;
        }
        if (c == '.') ++dots;
    }
    // Refuses "", "." and "..", the empty segment because 0 == 0. "..." passes with three
    // characters, and ".a" with one dot in two.
    return !(dots == chars && chars <= 2);
}

bool plain_query(std::string_view query) {
    for (const char c : query) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F || c == '#') return false;
    }
    return true;
}

// Picks the top-level "model" string while the reader validates the whole text.
class ModelHandler {
public:
    std::optional<std::string> model;

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_object_begin(boost::json::error_code&) { return open(); }
    bool on_object_end(std::size_t, boost::json::error_code&) { return close(); }
    bool on_array_begin(boost::json::error_code&) { return open(); }
    bool on_array_end(std::size_t, boost::json::error_code&) { return close(); }
    bool on_key_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
    bool on_key(boost::json::string_view key, std::size_t, boost::json::error_code&) {
        // Depth 1 is the inside of the outermost object, so the key in {"a":{"model":"x"}}, met at
        // depth 2, is not taken.
        pending_model_ = depth_ == 1 && key == "model";
        return true;
    }
    // Any other member's value is read through as strictly, without events.
    bool value_wanted() const { return pending_model_; }
    bool on_string_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
    bool on_string(boost::json::string_view text, std::size_t, boost::json::error_code&) {
        // The flag is read before value() clears it, and the name is stored after, since value()
        // also drops the model held so far.
        const bool is_model = pending_model_;
        value();
        if (is_model) model = modified_model_name(text);
        return true;
    }
    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code&) { return value(); }
    bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code&) { return value(); }
    bool on_double(double, boost::json::string_view, boost::json::error_code&) { return value(); }
    bool on_bool(bool, boost::json::error_code&) { return value(); }
    bool on_null(boost::json::error_code&) { return value(); }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    // Every value passes here first. A later "model" replaces an earlier one, as it would in a parsed
    // object, even when it is no string.
    bool value() {
        // With {"model":"a","model":1} the number drops "a", and the caller's fallback is used.
        if (pending_model_) model.reset();
        pending_model_ = false;
        return true;
    }
    bool open() {
        // The container is itself a value, so the flag is cleared before its contents are read: in
        // {"model":["x"]} the "x" is not taken for the model.
        value();
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool pending_model_ = false;
};

}  // namespace

std::optional<std::string> relayed_target(std::string_view target) {
    const std::size_t mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    // Demanding the slash keeps out "/v1" itself and longer names such as "/v1beta".
    if (!path.starts_with(kApiRoot) || path.size() <= kApiRoot.size() || path[kApiRoot.size()] != '/')
        return std::nullopt;
    std::string_view rest = path.substr(kApiRoot.size() + 1);
    for (;;) {
        const std::size_t slash = rest.find('/');
        // A trailing "/" is the one empty segment allowed.
        if (slash == std::string_view::npos && rest.empty()) break;
        if (!plain_segment(rest.substr(0, slash))) return std::nullopt;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (mark != std::string_view::npos && !plain_query(target.substr(mark + 1))) return std::nullopt;
    // The slice keeps the slash and the query: "/v1/models?x=1" becomes "/models?x=1", and "/v1/"
    // becomes "/".
    return std::string(target.substr(kApiRoot.size()));
}

Error unsafe_target_error() {
    return Error::text(Error::Kind::InvalidRequest,
                       "path not relayed: dot segments, empty segments, encoded slashes or backslashes and "
                       "characters a URL path may not hold are refused");
}

std::string relayed_model(std::string_view body, std::string_view fallback) {
    ModelHandler handler;
    boost::json::error_code ec;
    const std::size_t used = json::read_events(body, handler, ec);
    // The handler may already hold a name when a later error is met, as with a body cut off after
    // {"model":"a", so the error and the length read are checked before the name is used.
    if (ec || used != body.size() || !handler.model || handler.model->empty()) return std::string(fallback);
    return std::move(*handler.model);
}

}  // namespace vestibar
