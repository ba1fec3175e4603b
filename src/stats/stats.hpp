// In-memory counters of how requests were answered and the tokens involved, overall and per model,
// and the /stats body that shows them. Nothing is persisted; the counters only grow.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "config/config.hpp"

namespace vestibar {

struct ModelStats {
    std::uint64_t requests = 0;  // non-streaming upstream requests, pipeline and bypass alike
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t stream_requests = 0;
    bool operator==(const ModelStats&) const = default;
};

// Lets per-model lookups take a string_view without building a std::string each time.
struct ModelNameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

// Model names come from clients, so their entries are bounded: once all entries but one are taken, every
// further name is counted under kOtherModels.
inline constexpr std::size_t kMaxModelEntries = 10'000;
inline constexpr std::string_view kOtherModels = "other";

// The /stats totals a request's tokens are counted in.
enum class TokenTotals : std::uint8_t {
    remote,       // "remote": the pipeline's upstream calls, the bypass and relayed paths
    stream,       // "remote"'s stream totals: chat streams
    local_model,  // "local"'s model totals: the local model answering the local route
};

// Counters are plain uint64 additions: at token rates a 64-bit counter does not wrap in practice.
struct Stats {
    // Keyed by the request's model text exactly as sent; the reply sorts the names itself.
    std::unordered_map<std::string, ModelStats, ModelNameHash, std::equal_to<>> per_model;
    std::uint64_t local_requests = 0;
    std::uint64_t local_input_tokens_estimated = 0;
    std::uint64_t remote_requests = 0;
    std::uint64_t remote_input_tokens = 0;
    std::uint64_t remote_output_tokens = 0;
    std::uint64_t stream_requests = 0;
    std::uint64_t stream_input_tokens = 0;
    std::uint64_t stream_output_tokens = 0;
    std::uint64_t bypass_requests = 0;
    // When the local model answers the local route: the usage it reported, and the requests it could not
    // answer that went upstream instead.
    std::uint64_t local_model_input_tokens = 0;
    std::uint64_t local_model_output_tokens = 0;
    std::uint64_t local_fallbacks = 0;

    // The model's entry, created with zero counters on first use; kOtherModels' once the entries run out.
    ModelStats& model_entry(std::string_view model);

    // A non-streaming request passed through with the bypass header (its tokens: add_bypass_usage).
    void record_bypass(std::string_view model);
    // A non-streaming request through the pipeline answered by the upstream with a JSON body (its tokens
    // given here, or by add_tokens when the request ends).
    void record_remote(std::string_view model, std::uint64_t input_tokens = 0, std::uint64_t output_tokens = 0);
    // A streaming request, counted before the upstream is contacted.
    void record_stream(std::string_view model);

    // A request answered locally, with its estimated prompt size.
    void record_local_answer(std::uint64_t input_tokens_estimated);
    // The usage the upstream reported for a request of the remote totals: a bypassed or relayed one, or
    // one of the pipeline's upstream calls.
    void add_bypass_usage(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);
    // The usage found inside an upstream event stream.
    void add_stream_usage(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);
    // The usage the local model reported for a request it answered, whole or streamed.
    void add_local_model_usage(std::uint64_t input_tokens, std::uint64_t output_tokens);
    // A request's usage, in the totals it belongs to (the model is not shown for the local model's).
    void add_tokens(TokenTotals totals, std::string_view model, std::uint64_t input_tokens,
                    std::uint64_t output_tokens);
};

// The Stats behind a reader-writer lock. Writers hold it for the additions of one event only, never
// across an awaited call.
class SharedStats {
public:
    template <class F>
    void update(F&& change) {
        std::unique_lock lock(mutex_);
        std::forward<F>(change)(stats_);
    }

    template <class F>
    auto read(F&& look) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(look)(static_cast<const Stats&>(stats_));
    }

private:
    mutable std::shared_mutex mutex_;
    Stats stats_;
};

// The count of chat-completion requests received, behind its own lock (never held with the Stats one).
class SharedCounter {
public:
    void increment() {
        std::unique_lock lock(mutex_);
        ++value_;
    }
    std::uint64_t get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }

private:
    mutable std::shared_mutex mutex_;
    std::uint64_t value_ = 0;
};

// The /stats body: compact JSON, members in ascending byte order at every level, sums computed here. The
// local model's own counters are shown only when it answers the local route (routing.local-answer).
std::string stats_body(const Stats& stats, std::uint64_t requests_processed, const Config& config);

}  // namespace vestibar
