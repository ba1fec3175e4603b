#include "types/usage.hpp"

#include <exception>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "types/json_syntax.hpp"

namespace vestibar {
namespace {

namespace bj = boost::json;

// Most stream events carry no usage. A member named "usage" must spell the word out or write some of
// it as \u escapes, so a text with neither has none, whatever else it holds.
bool may_name_usage(std::string_view text) {
    return text.find("usage") != std::string_view::npos || text.find("\\u") != std::string_view::npos;
}

std::optional<std::uint64_t> token_count(const bj::object& usage, std::string_view key) {
    const bj::value* v = usage.if_contains(key);
    if (v == nullptr) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;  // fractions, exponents, negatives, strings
}

// Parses `text` as one JSON value (repeated keys: the last wins) and hands its top-level "usage"
// object to `use`; malformed or too deeply nested text is treated as having none.
template <typename Use>
void with_usage(std::string_view text, Use use) {
    if (!may_name_usage(text)) return;
    try {
        unsigned char buffer[8192];
        bj::monotonic_resource arena(buffer, sizeof buffer);
        bj::parse_options options;
        options.max_depth = json::kMaxNesting;
        bj::error_code ec;
        const bj::value root = bj::parse(bj::string_view(text.data(), text.size()), ec, &arena, options);
        if (ec) return;
        const bj::object* object = root.if_object();
        if (object == nullptr) return;
        const bj::value* usage = object->if_contains("usage");
        if (usage == nullptr || !usage->is_object()) return;
        use(usage->get_object());
    } catch (const std::exception&) {
        // Out of memory on a huge body: no usage rather than a failed reply.
    }
}

}  // namespace

ReplyUsage usage_from_reply(std::string_view body) {
    ReplyUsage counts;
    with_usage(body, [&](const bj::object& usage) {
        counts.prompt_tokens = token_count(usage, "prompt_tokens").value_or(0);
        counts.completion_tokens = token_count(usage, "completion_tokens").value_or(0);
    });
    return counts;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> usage_from_sse_payload(std::string_view payload) {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;
    with_usage(payload, [&](const bj::object& usage) {
        const auto prompt = token_count(usage, "prompt_tokens");
        const auto completion = token_count(usage, "completion_tokens");
        if (prompt && completion) counts.emplace(*prompt, *completion);
    });
    return counts;
}

}  // namespace vestibar
