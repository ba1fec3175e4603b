#include "wire/answer_ids.hpp"

namespace vestibar {
namespace {

constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kIdDigits = 24;
// The mark of the local model's tool calls, between the API's own prefix and the random part.
constexpr std::string_view kLocalMark = "vestibar_";

}  // namespace

std::string_view answered_path(AgentApi api) {
    return api == AgentApi::messages ? "/v1/messages" : "/v1/responses";
}

// xoroshiro128+: ids need to be distinct, not secret.
std::uint64_t AnswerIds::draw() {
    const std::uint64_t s0 = state_[0];
    std::uint64_t s1 = state_[1];
    const std::uint64_t result = s0 + s1;
    s1 ^= s0;
    state_[0] = ((s0 << 24) | (s0 >> 40)) ^ s1 ^ (s1 << 16);
    state_[1] = (s1 << 37) | (s1 >> 27);
    return result;
}

std::string AnswerIds::next(std::string_view prefix) {
    std::string id(prefix);
    id.reserve(prefix.size() + kIdDigits);
    for (std::size_t i = 0; i < kIdDigits; ++i) id += kDigits[draw() % kDigits.size()];
    return id;
}

std::string AnswerIds::tool_call(AgentApi api) {
    std::string prefix(api == AgentApi::messages ? "toolu_" : "call_");
    prefix += kLocalMark;
    return next(prefix);
}

bool is_local_tool_call_id(std::string_view id) {
    for (const std::string_view prefix : {"toolu_", "call_"}) {
        if (!id.starts_with(prefix)) continue;
        id.remove_prefix(prefix.size());
        return id.starts_with(kLocalMark) && id.size() == kLocalMark.size() + kIdDigits;
    }
    return false;
}

}  // namespace vestibar
