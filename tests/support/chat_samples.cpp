/*
 * Builds chat requests, replies and stream events as text for tests, and reads numbers back out of
 * the /stats JSON. stats_of fetches that document, and counter or expect_counters then follow a
 * path of keys through it by way of counter_at. A failed fetch gives an empty object and a missing
 * key counts as 0, so neither is reported as an error of its own.
 */
#include "support/chat_samples.hpp"

#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "support/fake_http.hpp"
#include "support/http_call.hpp"

namespace vestibar::test {

std::string completion_body(std::uint64_t prompt_tokens, std::uint64_t completion_tokens, std::string_view content) {
    // serialize adds the quotes and escapes around content, so quotes and line feeds in it keep
    // the body valid. The total is worked out here: 12 and 5 give 17.
    return R"({"id":"c1","object":"chat.completion","created":1,"model":"up","choices":[{"index":0,"message":{"role":"assistant","content":)" +
           boost::json::serialize(boost::json::value(content)) +
           R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":)" + std::to_string(prompt_tokens) +
           R"(,"completion_tokens":)" + std::to_string(completion_tokens) + R"(,"total_tokens":)" +
           std::to_string(prompt_tokens + completion_tokens) + "}}";
}

std::string classification_reply(std::string_view content) { return http_reply(200, completion_body(1, 1, content)); }

std::string usage_event(std::uint64_t prompt_tokens, std::uint64_t completion_tokens) {
    return R"(data: {"choices":[],"usage":{"prompt_tokens":)" + std::to_string(prompt_tokens) +
           R"(,"completion_tokens":)" + std::to_string(completion_tokens) + "}}\n\n";
}

std::string numbered_event(int n) { return "data: {\"n\":" + std::to_string(n) + "}\n\n"; }

std::string chat_body(std::string_view model, std::string_view user_text, bool stream) {
    std::string body = R"({"model":)" + boost::json::serialize(boost::json::value(model)) +
                       R"(,"messages":[{"role":"user","content":)" +
                       boost::json::serialize(boost::json::value(user_text)) + "}]";
    // Without streaming the member is left out, not written as false.
    if (stream) body += R"(,"stream":true)";
    return body + "}";
}

boost::json::value stats_of(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto reply = http_exchange(port, get("/stats"), timeout);
    if (!reply || reply->status != 200) return boost::json::object();
    // Given an error code, parse does not throw, so a malformed body ends as an empty object just
    // like a failed request.
    boost::system::error_code ec;
    auto v = boost::json::parse(reply->body, ec);
    return ec ? boost::json::value(boost::json::object()) : v;
}

namespace {

// Nothing when a key is missing or the value is not a number (a model never recorded has no entry).
std::optional<std::uint64_t> counter_at(const boost::json::value& stats, const std::vector<std::string_view>& path) {
    const boost::json::value* cur = &stats;
    for (auto key : path) {
        const auto* object = cur->if_object();
        if (!object) return std::nullopt;
        cur = object->if_contains(key);
        if (!cur) return std::nullopt;
    }
    if (!cur->is_number()) return std::nullopt;
    // to_number throws for a negative or fractional value, so such a counter does not pass for a
    // missing one.
    return cur->to_number<std::uint64_t>();
}

}  // namespace

std::uint64_t counter(const boost::json::value& stats, std::initializer_list<std::string_view> path) {
    return counter_at(stats, std::vector<std::string_view>(path)).value_or(0);
}

// A row that expects 0 also passes when its key is absent. The path is joined with dots, as in
// remote.total_tokens, to name the row that failed.
void expect_counters(const boost::json::value& stats, const std::vector<CounterIs>& rows) {
    for (const auto& row : rows) {
        std::string where;
        for (const auto key : row.path) where += (where.empty() ? "" : ".") + std::string(key);
        EXPECT_EQ(counter_at(stats, row.path).value_or(0), row.value) << where;
    }
}

}  // namespace vestibar::test
