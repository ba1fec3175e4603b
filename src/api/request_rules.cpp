/*
 * Reads header values by strict rules and chooses the fields that go upstream. Small scanners take
 * blanks, tokens and quoted strings off the front of a view, and media_type joins them into the
 * one parse behind both content type tests. The header filter checks names against a fixed list, a
 * prefix and the names gathered from "connection", which must be sorted before the search. Body
 * decoding is left to read_client_request, whose errors are turned into replies here.
 */
#include "api/request_rules.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "types/chat_json.hpp"

namespace vestibar {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The NUL test comes first because strchr would match the end of the set.
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

void skip_blanks(std::string_view& s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
}

// Takes a run of token characters from the front of `s`; empty if there is none.
std::string_view take_token(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && is_token_char(s[n])) ++n;
    const std::string_view token = s.substr(0, n);
    s.remove_prefix(n);
    return token;
}

// Moves `s` past the closing quote on success and leaves it untouched on failure. From "a\"b"; x
// the text left is ; x, as the escaped quote does not end the string.
bool take_quoted_string(std::string_view& s) {
    if (s.empty() || s.front() != '"') return false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        // Read as unsigned so that bytes from 0x80 up pass; as negative chars they would fall
        // below 0x20 and be refused.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            s.remove_prefix(i + 1);
            return true;
        }
        if (c == '\\') {
            // Stepping to the escaped byte here keeps an escaped quote from closing the string. A
            // backslash with nothing after it is refused.
            if (++i == s.size()) return false;
            const unsigned char escaped = static_cast<unsigned char>(s[i]);
            if (escaped < 0x20 && escaped != '\t') return false;
            if (escaped == 0x7F) return false;
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            return false;
        }
    }
    return false;
}

// The parameters after the media type: *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ).
bool parameters_ok(std::string_view s) {
    for (;;) {
        // Each round starts right after the subtype or a complete parameter, so apart from blanks
        // only the end or a ";" may come next.
        skip_blanks(s);
        if (s.empty()) return true;
        if (s.front() != ';') return false;
        s.remove_prefix(1);
        skip_blanks(s);
        // Empty parameters are allowed, so "application/json;" and
        // "application/json;;charset=utf-8" are both accepted.
        if (s.empty() || s.front() == ';') continue;
        // take_token moves `s` past the name before the later tests look at it. No blank may stand
        // before the "=": "charset =utf-8" is refused.
        if (take_token(s).empty() || s.empty() || s.front() != '=') return false;
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '"') {
            if (!take_quoted_string(s)) return false;
        } else if (take_token(s).empty()) {
            return false;
        }
    }
}

// Hop-by-hop fields, and those Vestibar sets or reads for itself.
constexpr std::string_view kNotPassedOn[] = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailer", "transfer-encoding",
    "upgrade", "host", "content-length", "content-type", "expect", "accept-encoding",
};
constexpr std::string_view kOwnPrefix = "x-vestibar-";
constexpr std::string_view kAuthorization = "authorization";

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The field names that "connection" fields list, lower-cased and sorted, to be looked up once per field.
std::vector<std::string> connection_options(const Request& request) {
    // Several "connection" fields add to one list, and empty elements are skipped: "close, ,
    // X-Foo" gives "close" and "x-foo".
    std::vector<std::string> names;
    for (const auto& f : request.fields) {
        if (!ascii_iequals(f.name, "connection")) continue;
        std::string_view rest = f.value;
        for (;;) {
            const std::size_t comma = rest.find(',');
            const std::string_view name = trim_blanks(rest.substr(0, comma));
            if (!name.empty()) names.push_back(lowered(name));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // passed_on looks names up by binary search, which needs this order.
    std::sort(names.begin(), names.end());
    return names;
}

// `connection_options` must be lower-cased and sorted, as the function of that name returns it.
// When it is empty, the lower-cased copy of `name` is not made.
bool passed_on(std::string_view name, const std::vector<std::string>& connection_options) {
    for (const std::string_view other : kNotPassedOn)
        if (ascii_iequals(name, other)) return false;
    if (ascii_istarts_with(name, kOwnPrefix)) return false;
    return connection_options.empty() ||
           !std::binary_search(connection_options.begin(), connection_options.end(), lowered(name));
}

// The type and subtype of a well-formed media type with its parameters; both empty when it is not one.
std::pair<std::string_view, std::string_view> media_type(std::string_view content_type) {
    // The views returned point into `content_type` and live no longer than its text.
    // "application/json; charset=utf-8" gives "application" and "json".
    std::string_view rest = trim_blanks(content_type);
    const std::string_view type = take_token(rest);
    if (rest.empty() || rest.front() != '/') return {};
    rest.remove_prefix(1);
    const std::string_view subtype = take_token(rest);
    if (subtype.empty() || !parameters_ok(rest)) return {};
    return {type, subtype};
}

bool is_json_subtype(std::string_view subtype) {
    constexpr std::string_view suffix = "+json";
    if (ascii_iequals(subtype, "json")) return true;
    // The size must exceed the suffix, so a bare "+json" does not count, while "problem+json"
    // does, with 12 characters against 5.
    return subtype.size() > suffix.size() && ascii_iequals(subtype.substr(subtype.size() - suffix.size()), suffix);
}

}  // namespace

bool header_value_ok(std::string_view value) {
    for (const char c : value) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

std::optional<std::string> authorization_value(std::optional<std::string_view> header) {
    if (!header || !header_value_ok(*header)) return std::nullopt;
    return std::string(*header);
}

HeaderList upstream_headers(const Request& request, bool end_to_end) {
    HeaderList out;
    // Without `end_to_end` no field but "authorization" can go on, so the list is not built.
    const auto options = end_to_end ? connection_options(request) : std::vector<std::string>{};
    bool authorization_seen = false;
    for (const auto& f : request.fields) {
        // Tested before the general rule, so this field goes on whatever `end_to_end` says and
        // even if a "connection" field names it.
        if (ascii_iequals(f.name, kAuthorization)) {
            // The first one only, as Vestibar has always read it.
            if (!authorization_seen) {
                if (auto value = authorization_value(f.value)) out.emplace_back(kAuthorization, std::move(*value));
            }
            // Set even when the value was refused: a bad first field followed by a good second one
            // sends no authorization at all.
            authorization_seen = true;
        } else if (end_to_end && is_safe_field_value(f.value) && passed_on(f.name, options)) {
            out.emplace_back(f.name, f.value);
        }
    }
    return out;
}

bool bypass_requested(std::optional<std::string_view> header) {
    return header && header_value_ok(*header) && ascii_iequals(*header, "true");
}

bool is_json_content_type(std::string_view content_type) {
    const auto [type, subtype] = media_type(content_type);
    // A failed parse gives empty views, which do not match these names, so it needs no test of its
    // own.
    return ascii_iequals(type, "application") && is_json_subtype(subtype);
}

bool is_event_stream(std::string_view content_type) {
    const auto [type, subtype] = media_type(content_type);
    return ascii_iequals(type, "text") && ascii_iequals(subtype, "event-stream");
}

std::optional<Reply> reject_content_type(std::optional<std::string_view> content_type) {
    // An empty result lets the request go on; a missing header and a malformed one get the same
    // reply.
    if (content_type && is_json_content_type(*content_type)) return std::nullopt;
    return text_reply(415, "Expected request with `Content-Type: application/json`");
}

std::variant<Reply, ChatRequest> decode_chat_body(std::string body, ClientBody keep) {
    // The body is given away here, so the replies below are built from the error alone.
    auto request = read_client_request(std::move(body), keep);
    if (request) return std::move(*request);
    const auto& e = request.error();
    if (e.syntax) return text_reply(400, "Failed to parse the request body as JSON: " + e.display());
    return text_reply(422, "Failed to deserialize the JSON body into the target type: " + e.display());
}

}  // namespace vestibar
