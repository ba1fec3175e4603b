// The fuzz targets, one per reader of outside input. Each takes one input and returns 0; a fault shows as
// a crash, a sanitizer report or a failed `require`. libFuzzer drives them in the clang build, and the
// corpus replay drives them as an ordinary test in every build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vestibar::fuzz {

int chat_request(const std::uint8_t* data, std::size_t size);
int bypass_request(const std::uint8_t* data, std::size_t size);
int chat_response(const std::uint8_t* data, std::size_t size);
int classification_reply(const std::uint8_t* data, std::size_t size);
int usage(const std::uint8_t* data, std::size_t size);
int config_yaml(const std::uint8_t* data, std::size_t size);
int log_filter(const std::uint8_t* data, std::size_t size);
int sse_tap(const std::uint8_t* data, std::size_t size);
int header_rules(const std::uint8_t* data, std::size_t size);
int request_head(const std::uint8_t* data, std::size_t size);
int upstream_reply(const std::uint8_t* data, std::size_t size);
int messages_answer(const std::uint8_t* data, std::size_t size);
int agent_request(const std::uint8_t* data, std::size_t size);
int responses_answer(const std::uint8_t* data, std::size_t size);

struct Target {
    std::string_view name;  // also the name of its corpus folder
    int (*run)(const std::uint8_t*, std::size_t);
};

inline constexpr Target kTargets[] = {
    {"chat_request", chat_request}, {"bypass_request", bypass_request}, {"chat_response", chat_response},
    {"classification_reply", classification_reply}, {"usage", usage},
    {"config_yaml", config_yaml}, {"log_filter", log_filter},
    {"sse_tap", sse_tap}, {"header_rules", header_rules},
    {"request_head", request_head}, {"upstream_reply", upstream_reply},
    {"messages_answer", messages_answer},
    {"agent_request", agent_request},
    {"responses_answer", responses_answer},
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A broken property is a finding like a crash: abort so that libFuzzer keeps the input.
inline void require(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "fuzz property broken: %s\n", property);
    std::abort();
}

}  // namespace vestibar::fuzz
