// Bodies the fake upstream and fake local model answer with, and a reader for the /stats counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace vestibar::test {

// A chat completion whose usage holds the two counts.
std::string completion_body(std::uint64_t prompt_tokens, std::uint64_t completion_tokens,
                            std::string_view content = "hi");
// A whole 200 reply of the local model whose message content is `content` (escaped here).
std::string classification_reply(std::string_view content);
// One server-sent event ("data: ...\n\n") carrying only usage.
std::string usage_event(std::uint64_t prompt_tokens, std::uint64_t completion_tokens);
// One server-sent event carrying only its number n ("data: {"n":N}\n\n"), for streams checked byte for byte.
std::string numbered_event(int n);
// A request body with one user message.
std::string chat_body(std::string_view model, std::string_view user_text, bool stream = false);

// GET /stats on the port, parsed; an empty object when it fails.
// An empty object when /stats does not answer within `timeout`.
boost::json::value stats_of(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The counter at the path of keys; 0 when a key is missing.
std::uint64_t counter(const boost::json::value& stats, std::initializer_list<std::string_view> path);

// One row of a counter table: the path of keys in a /stats body and the value expected there.
struct CounterIs {
    std::vector<std::string_view> path;
    std::uint64_t value;
};
// Checks every row, naming the path of each counter that differs; a missing counter counts as 0.
void expect_counters(const boost::json::value& stats, const std::vector<CounterIs>& rows);

}  // namespace vestibar::test
