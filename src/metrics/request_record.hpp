// One chat-completion or relayed request as the metrics record it when it ends, and where it was answered
// as the "route" label names it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "types/intent.hpp"

namespace vestibar {

// The pipeline's routes, the two paths that skip the pipeline, an upstream call after the pipeline
// failed, a request to a relayed path, and one after the local model could not answer a request of the
// local route.
enum class RequestRoute : std::uint8_t {
    local_only, local_then_remote, remote_only, cached, bypass, stream, unrouted, relay, local_fallback
};
inline constexpr std::size_t kRequestRoutes = 9;

std::string_view to_string(RequestRoute route);
RequestRoute request_route(Route route);

using Duration = std::chrono::steady_clock::duration;

// A request at its end (a stream when its relay ends).
struct RequestRecord {
    RequestRoute route = RequestRoute::unrouted;
    unsigned status = 0;
    std::string_view model;
    std::string_view endpoint;  // the path answered, or a relayed path's prefix; empty when not known
    std::string_view client;    // the User-Agent's first product name, or "unknown"
    std::uint64_t compressed_bytes = 0;  // text that compression removed on the way upstream
    std::optional<Intent> intent;
    std::uint64_t input_tokens = 0;  // every prompt token, cached ones included; estimated for the fixed reply
    std::uint64_t output_tokens = 0;
    std::uint64_t cached_input_tokens = 0;  // of input_tokens, read from the upstream's prompt cache
    std::uint64_t cache_write_tokens = 0;   // of input_tokens, written to that cache
    std::uint64_t reasoning_tokens = 0;     // of output_tokens, spent on reasoning
    Duration added{};                            // Vestibar's own time
    std::optional<Duration> upstream_head;       // from the upstream call to its reply head
    std::optional<Duration> upstream_last_byte;  // to the last byte of its reply, when it came
    std::optional<Duration> first_event;         // streams: from the request to the first piece relayed
};

}  // namespace vestibar
