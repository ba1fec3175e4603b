#include "support/chat_samples.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "support/fake_http.hpp"
#include "support/http_call.hpp"

namespace vestibar::test {

std::string completion_body(std::uint64_t prompt_tokens, std::uint64_t completion_tokens, std::string_view content) {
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

std::string chat_body(std::string_view model, std::string_view user_text, bool stream) {
    std::string body = R"({"model":)" + boost::json::serialize(boost::json::value(model)) +
                       R"(,"messages":[{"role":"user","content":)" +
                       boost::json::serialize(boost::json::value(user_text)) + "}]";
    if (stream) body += R"(,"stream":true)";
    return body + "}";
}

boost::json::value stats_of(std::uint16_t port) {
    auto reply = http_exchange(port, get("/stats"));
    if (!reply || reply->status != 200) return boost::json::object();
    boost::system::error_code ec;
    auto v = boost::json::parse(reply->body, ec);
    return ec ? boost::json::value(boost::json::object()) : v;
}

std::uint64_t counter(const boost::json::value& stats, std::initializer_list<std::string_view> path) {
    const boost::json::value* cur = &stats;
    for (auto key : path) {
        const auto* object = cur->if_object();
        if (!object) return 0;
        cur = object->if_contains(key);
        if (!cur) return 0;
    }
    return cur->is_number() ? cur->to_number<std::uint64_t>() : 0;
}

}  // namespace vestibar::test
