// The last chat-completion requests, for the dashboard: what was asked of which model, where it went and
// what it cost, never what it said. A ring of fixed size written without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/request_record.hpp"
#include "types/intent.hpp"

namespace vestibar {

struct RecentRequest {
    std::int64_t time_ms = 0;  // when it ended, milliseconds since the Unix epoch
    std::string model;         // at most RecentRequests::model_bytes, cut at a character boundary
    std::optional<Intent> intent;
    RequestRoute route = RequestRoute::unrouted;
    unsigned status = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t added_ns = 0;  // Vestibar's own time
    bool operator==(const RecentRequest&) const = default;
};

class RecentRequests {
public:
    static constexpr std::size_t capacity = 100;
    static constexpr std::size_t model_bytes = 64;

    // The request's model is cut to model_bytes; nothing is allocated.
    void add(std::int64_t time_ms, const RequestRecord& request);
    // Newest first; a request being written at the moment is left out.
    std::vector<RecentRequest> snapshot() const;

private:
    static constexpr std::size_t kModelWords = model_bytes / 8;
    static constexpr std::size_t kWords = 5 + kModelWords;
    // A sequence lock per slot: `version` is odd while the slot is written and 2 * (ticket + 1) once the
    // request with that ticket is in it. Every field is an atomic word, so a reader that races a writer
    // sees a changed version and drops the slot rather than reading torn data.
    struct Slot {
        std::atomic<std::uint64_t> version{0};
        std::array<std::atomic<std::uint64_t>, kWords> words{};
    };
    std::array<Slot, capacity> slots_{};
    std::atomic<std::uint64_t> next_ticket_{0};
};

}  // namespace vestibar
