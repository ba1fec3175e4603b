/*
 * Composes the JSON bodies the server answers with itself and judges the headers and body of a
 * chat request. The content type is read by a small hand-written parser: its helpers take blanks,
 * a token or a quoted string off the front of a view, so what remains in the view is the unread
 * input. The header rules share one character check. Rejections come back as ready replies, which
 * lets a caller send them without knowing the reason.
 */
#include "server/replies.hpp"

#include <cstring>

#include "types/chat_json.hpp"
#include "types/json_writer.hpp"

namespace vestibar {
namespace {

constexpr std::uint64_t kModelListCreated = 1700000000;
// A fixed figure for the usage block, not computed from kLocalAnswer, so changing that text does
// not change it.
constexpr std::uint64_t kLocalCompletionTokens = 8;
constexpr std::string_view kLocalAnswer = "Task handled locally by VESTIBAR.";

// text_content().size() without building the text: text parts joined by one line feed.
std::size_t text_length(const ChatMessage& message) {
    if (!message.content) return 0;
    if (message.content->is_text()) return message.content->text().size();
    std::size_t length = 0;
    std::size_t texts = 0;
    for (const auto& part : message.content->parts()) {
        if (const auto* text = std::get_if<TextPart>(&part)) {
            length += text->text.size();
            ++texts;
        }
    }
    // Two text parts of 3 and 5 bytes give 8 + 2 - 1 = 9, counting the line feed between them.
    // With no text part the unsigned subtraction would wrap, hence the separate zero.
    return texts == 0 ? 0 : length + texts - 1;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating null of its list, so a null byte must be ruled out first
    // or it would pass as a token character.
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

// Takes a quoted string, both quotes included, off the front of `s`. On failure `s` is left as it
// was.
bool take_quoted_string(std::string_view& s) {
    if (s.empty() || s.front() != '"') return false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            s.remove_prefix(i + 1);
            return true;
        }
        if (c == '\\') {
            // The backslash takes the next character with it, so an escaped quote does not end the
            // string. A backslash as the last character leaves the string unterminated.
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
        skip_blanks(s);
        if (s.empty()) return true;
        if (s.front() != ';') return false;
        s.remove_prefix(1);
        skip_blanks(s);
        // Empty parameters are allowed: `;;` and a trailing `;` go back to the top, where the end
        // of input is accepted.
        if (s.empty() || s.front() == ';') continue;
        // The tests run left to right: take_token removes the name first, then `=` must follow
        // directly, so `charset =utf-8` is refused.
        if (take_token(s).empty() || s.empty() || s.front() != '=') return false;
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '"') {
            if (!take_quoted_string(s)) return false;
        } else if (take_token(s).empty()) {
            return false;
        }
    }
}

bool is_json_subtype(std::string_view subtype) {
    constexpr std::string_view suffix = "+json";
    if (ascii_iequals(subtype, "json")) return true;
    // Strictly longer, so `problem+json` passes but a bare `+json` does not. The size test also
    // keeps the subtraction from wrapping.
    return subtype.size() > suffix.size() && ascii_iequals(subtype.substr(subtype.size() - suffix.size()), suffix);
}

}  // namespace

std::string health_body() { return R"({"service":"vestibar","status":"healthy","version":"0.1.0"})"; }

std::string models_body(const std::string& model) {
    std::string out;
    json::Writer w(out);
    // The keys are emitted in alphabetical order at each level, here and in local_reply_body; a
    // new key belongs in its place in that order.
    w.begin_object();
    w.key("data");
    w.begin_array();
    w.begin_object();
    w.key("created");
    w.uint(kModelListCreated);
    w.key("id");
    w.string(model);
    w.key("object");
    w.string("model");
    w.key("owned_by");
    w.string("vestibar");
    w.end_object();
    w.end_array();
    w.key("object");
    w.string("list");
    w.end_object();
    return out;
}

std::string local_reply_body(const std::string& llm_model, std::uint64_t created, std::uint64_t prompt_estimate) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("choices");
    w.begin_array();
    w.begin_object();
    w.key("finish_reason");
    w.string("stop");
    w.key("index");
    w.uint(0);
    w.key("message");
    w.begin_object();
    w.key("content");
    w.string(kLocalAnswer);
    w.key("role");
    w.string("assistant");
    w.end_object();
    w.end_object();
    w.end_array();
    w.key("created");
    w.uint(created);
    w.key("id");
    w.string("vestibar-local");
    w.key("model");
    w.string(llm_model);
    w.key("object");
    w.string("chat.completion");
    w.key("usage");
    w.begin_object();
    w.key("completion_tokens");
    w.uint(kLocalCompletionTokens);
    w.key("prompt_tokens");
    w.uint(prompt_estimate);
    w.key("total_tokens");
    // The total must stay the sum of the two counts above: an estimate of 12 is reported with 8
    // completion tokens and a total of 20.
    w.uint(prompt_estimate + kLocalCompletionTokens);
    w.end_object();
    w.end_object();
    return out;
}

std::uint64_t prompt_estimate(const std::vector<ChatMessage>& messages) {
    std::uint64_t estimate = 0;
    // Dividing inside the loop matters: texts of 7 and 5 bytes give 1 + 1 = 2, while dividing the
    // sum of 12 would give 3.
    for (const auto& message : messages) estimate += text_length(message) / 4;
    return estimate;
}

std::string cached_route_body() {
    return R"({"error":{"code":"CACHE_NOT_IMPLEMENTED","message":"Caching is not yet implemented"}})";
}

std::string modified_model_name(std::string_view model) { return std::string(model); }

bool header_value_ok(std::string_view value) {
    for (const char c : value) {
        const unsigned char b = static_cast<unsigned char>(c);
        // Bytes from 0x80 up, and so any UTF-8 text beyond ASCII, fail the upper bound. An empty
        // value passes.
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

std::optional<std::string> authorization_value(std::optional<std::string_view> header) {
    // A present but empty header passes the check and comes back as an empty string, not as
    // nullopt.
    if (!header || !header_value_ok(*header)) return std::nullopt;
    return std::string(*header);
}

bool bypass_requested(std::optional<std::string_view> header) {
    return header && header_value_ok(*header) && ascii_iequals(*header, "true");
}

bool is_json_content_type(std::string_view content_type) {
    // For ` application/json; charset=utf-8` the blanks go first, then `application`, the slash
    // and `json` are taken, and parameters_ok is left with `; charset=utf-8`.
    std::string_view rest = trim_blanks(content_type);
    const std::string_view type = take_token(rest);
    if (rest.empty() || rest.front() != '/') return false;
    rest.remove_prefix(1);
    const std::string_view subtype = take_token(rest);
    if (subtype.empty() || !parameters_ok(rest)) return false;
    // An empty type, as in `/json`, has no test of its own above; it is refused by this
    // comparison.
    return ascii_iequals(type, "application") && is_json_subtype(subtype);
}

std::optional<Reply> reject_content_type(std::optional<std::string_view> content_type) {
    // A missing header is refused just like a wrong one.
    if (content_type && is_json_content_type(*content_type)) return std::nullopt;
    return text_reply(415, "Expected request with `Content-Type: application/json`");
}

std::variant<Reply, ChatCompletionRequest> decode_chat_body(std::string_view body) {
    auto request = read_chat_request(body);
    if (request) return std::move(*request);
    const auto& e = request.error();
    if (e.syntax) return text_reply(400, "Failed to parse the request body as JSON: " + e.display());
    return text_reply(422, "Failed to deserialize the JSON body into the target type: " + e.display());
}

}  // namespace vestibar
