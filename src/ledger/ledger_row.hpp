// One answered request as the ledger keeps it: what it was, who sent it, what it came to. Never what it
// said, no header value but the client's product name, never the authorization.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vestibar {

struct LedgerRow {
    std::int64_t time_ms = 0;  // when it ended, ms since the Unix epoch (UTC)
    std::string endpoint;      // "/v1/chat/completions", or a relayed path's prefix
    std::string route;         // as the metrics name it: "remote_only", "local_only", "relay", ...
    std::string model;         // the model the client asked for
    std::string client;        // the User-Agent's first product name, or "unknown"
    unsigned status = 0;
    std::uint64_t input_tokens = 0;  // cached and cache-write ones included
    std::uint64_t cached_input_tokens = 0;
    std::uint64_t cache_write_tokens = 0;
    std::uint64_t output_tokens = 0;  // reasoning ones included
    std::uint64_t reasoning_tokens = 0;
    std::int64_t own_us = 0;                    // Vestibar's own time
    std::optional<std::int64_t> upstream_us;    // the upstream call's, to its last byte or its head
    bool local_fallback = false;                // a local answer that failed and went upstream
    std::uint64_t compressed_bytes = 0;         // removed from the messages on their way upstream
};

}  // namespace vestibar
