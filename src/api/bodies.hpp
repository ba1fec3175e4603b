// The small JSON bodies Vestibar composes itself: health, the model list, the local answer (whole or as
// events) and the cached route's answer. Pure functions: no I/O, no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/chat.hpp"

namespace vestibar {

// {"service":"vestibar","status":"healthy","version":"0.1.0"}
std::string health_body();
// The one-entry model list naming the local model.
std::string models_body(const std::string& model);
// The fixed answer of the local route; `model` is the local model's name, `created` seconds since the
// Unix epoch, `prompt_estimate` as computed by prompt_estimate().
std::string local_reply_body(const std::string& llm_model, std::uint64_t created, std::uint64_t prompt_estimate);
// The same answer as a stream of chat-completion chunks: one delta with the whole text, one with the
// finish reason, with `with_usage` one with the usage and no choices, then "data: [DONE]".
std::string local_reply_events(const std::string& llm_model, std::uint64_t created, std::uint64_t prompt_estimate,
                               bool with_usage);
// Sum over the messages of each message's text length in bytes divided by 4 (rounded down per message).
std::uint64_t prompt_estimate(const std::vector<ChatMessage>& messages);
// The answer of the cached route, sent with status 200: caching does not exist yet.
std::string cached_route_body();
// The most bytes of a model name that are counted and kept.
inline constexpr std::size_t kCountedModelBytes = 256;
// The name a request's model is counted and kept under (/stats, the ledger, the dashboard): its first
// kCountedModelBytes bytes, cut on a character boundary, so that a page posting huge names cannot grow
// them. The request itself goes upstream unchanged.
std::string modified_model_name(std::string_view model);

}  // namespace vestibar
