/*
 * Turns a model's chat reply into an IntentClassification. The text of the first choice is
 * narrowed to the span most likely to be JSON, that span is parsed under a depth limit, and the
 * members are read one at a time with defaults for what is absent or of the wrong type. Only a
 * JSON error makes the reading fail; odd but valid content does not.
 */
#include "intent/classification_reply.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "types/unicode.hpp"

namespace vestibar {
namespace {

constexpr auto npos = std::string_view::npos;

// Deep enough for any real answer; deeper input is refused by the reader instead of exhausting the stack.
constexpr std::size_t kMaxDepth = 128;

// Both delimiters present with the closing one after the opening one; otherwise no span.
std::optional<std::string_view> first_to_last(std::string_view reply, char open, char close) {
    const auto first = reply.find(open);
    const auto last = reply.rfind(close);
    if (first == npos || last == npos || last < first) return std::nullopt;
    return reply.substr(first, last - first + 1);
}

// The search starts at the fence, so brackets in the prose before it are ignored. With no closing
// fence, as in a reply that was cut short, the span runs to the end of the reply.
std::optional<std::string_view> fenced_json(std::string_view reply) {
    const auto fence = reply.find("```json");
    if (fence == npos) return std::nullopt;
    // An array bracket wins over a brace even when the brace comes first.
    auto start = reply.find('[', fence);
    if (start == npos) start = reply.find('{', fence);
    if (start == npos) return std::nullopt;
    const auto stop = reply.find("```", start);
    return reply.substr(start, stop == npos ? npos : stop - start);
}

const boost::json::value* member(const boost::json::value& v, std::string_view key) {
    const auto* object = v.if_object();
    return object ? object->if_contains(key) : nullptr;
}

std::string_view string_member(const boost::json::value& v, std::string_view key, std::string_view fallback) {
    const auto* m = member(v, key);
    // The view points into `v`, so it must be used or copied while `v` is alive;
    // classification_from copies the reasoning into a string.
    if (m && m->is_string()) return m->get_string();
    return fallback;
}

float confidence_member(const boost::json::value& v) {
    const auto* m = member(v, "confidence");
    if (!m) return 0.0f;
    // Read as a 64-bit float, then rounded to 32 bits; no clamping to 0..1.
    if (const auto* d = m->if_double()) return static_cast<float>(*d);
    // A whole number such as 1 is parsed as an integer, not a double; without these two branches
    // full confidence would read as 0.
    if (const auto* i = m->if_int64()) return static_cast<float>(static_cast<double>(*i));
    if (const auto* u = m->if_uint64()) return static_cast<float>(static_cast<double>(*u));
    return 0.0f;
}

IntentClassification classification_from(const boost::json::value& v) {
    IntentClassification c;
    c.intent = intent_from_str(string_member(v, "intent", "UNKNOWN"));
    c.confidence = confidence_member(v);
    c.reasoning = std::string(string_member(v, "reasoning", "No reasoning provided"));
    // A null or otherwise non-string sub_intent leaves the field absent instead of failing the
    // whole reply.
    if (const auto* sub = member(v, "sub_intent"); sub && sub->is_string())
        c.sub_intent = std::string(sub->get_string());
    return c;
}

// The order of the attempts matters: braces are tried before brackets, so an unfenced [{"intent":
// "SHELL"}] is cut to the object inside, whose members can be read.
std::string_view cut_classification_json(std::string_view reply) {
    if (auto span = fenced_json(reply)) return *span;
    if (auto span = first_to_last(reply, '{', '}')) return *span;
    if (auto span = first_to_last(reply, '[', ']')) return *span;
    return unicode::trim_white_space(reply);
}

}  // namespace

Result<IntentClassification, std::string> parse_classification_response(std::string_view reply) {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    boost::system::error_code ec;
    // This overload reports bad input through `ec`, which has to be tested before `v` is used.
    // Text left after the value is an error too.
    const boost::json::value v = boost::json::parse(cut_classification_json(reply), ec, {}, options);
    if (ec) return fail("Failed to parse intent classification: " + ec.message());
    return classification_from(v);
}

std::string classification_reply_text(const ChatCompletionResponse& response) {
    // There is no front element to read here. The empty text returned fails to parse later, so a
    // reply without choices ends as a parse error.
    if (response.choices.empty()) return {};
    return response.choices.front().message.text_content();
}

}  // namespace vestibar
