// Where the time of one chat-completion or relayed request goes (Vestibar's own, the classification's,
// the upstream's) and what it came to, for its Server-Timing header, the metrics, the tokens of /stats and
// the ledger, which get it when the request ends: a complete reply when it is handed over, a stream when its
// relay ends.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "api/app_state.hpp"
#include "http/endpoint.hpp"
#include "http/reply.hpp"
#include "ledger/ledger.hpp"
#include "metrics/metrics.hpp"
#include "stats/stats.hpp"
#include "stats/usage.hpp"
#include "types/intent.hpp"

namespace vestibar {

using Clock = std::chrono::steady_clock;

// The total less the waits, never below zero.
Duration own_time(Duration total, Duration waits);

// W3C Server-Timing: "vestibar;dur=0.31, classify;dur=1.92, upstream;dur=35.40", durations in
// milliseconds with two decimals; a part that did not happen is left out. `local`, the local model's
// answer, comes before `upstream`.
std::string server_timing_value(Duration own, std::optional<Duration> classify, std::optional<Duration> upstream,
                                std::optional<Duration> local = std::nullopt);

class ChatTrace {
public:
    // `requests`: where a relayed path counts its requests; none for a chat completion.
    ChatTrace(Metrics& metrics, Clock::time_point start, Metrics::EndpointRequests* requests = nullptr);
    // Kept in the state's ledger too, as a request to `endpoint` from the client its User-Agent names.
    ChatTrace(const AppState& state, Clock::time_point start, const Request& request, std::string endpoint,
              Metrics::EndpointRequests* requests = nullptr);
    // The request goes with the trace: a moved-from trace records nothing.
    ChatTrace(ChatTrace&& other) noexcept;
    ChatTrace& operator=(ChatTrace&&) = delete;

    // What the request was and came to; the paths fill it in as they learn it (the model: set_model).
    RequestRecord& record() { return record_; }
    void set_model(std::string model) { model_ = std::move(model); }
    // The local model answered: /stats and the metrics show the request and its tokens under its name, the
    // ledger under the model the client asked for (what a local answer saved is priced by that one).
    void answered_locally_by(std::string local_model) { local_model_ = std::move(local_model); }
    // The usage the reply reported, all five counts.
    void set_usage(const TokenUsage& usage);
    // Where /stats counts the request's input and output tokens when it ends, under the model of
    // set_model; without this call they are counted in the metrics only.
    void count_tokens_in(SharedStats& stats, TokenTotals totals) {
        stats_ = &stats;
        totals_ = totals;
    }

    // The pipeline's classification: counted now, its model wait is not Vestibar's own time.
    void classified(const ClassificationReport& report);
    // An upstream call sent at `sent`, whose reply head came at `head_at` (none when it failed before) and
    // that was over at `done`: its last byte when `complete`, else a failure.
    void upstream_call(Clock::time_point sent, std::optional<Clock::time_point> head_at, Clock::time_point done,
                       bool complete);
    // The local model asked to answer the request at `sent`, until `done`: its last byte, its first event
    // on a stream, or its failure. Not Vestibar's own time.
    void local_model_call(Clock::time_point sent, Clock::time_point done);

    Duration own(Clock::time_point now) const { return own_time(now - start_, waits_); }
    // The header value for a reply whose head is sent at `now`.
    std::string server_timing(Clock::time_point now) const;

    // Streams: the head is out at `now`; the own time so far is kept and the relay's is added to it.
    void head_sent(Clock::time_point now);
    void add_relay_time(Duration d) { relay_own_ += d; }
    void first_event(Clock::time_point now);
    // The last byte of the stream came at `now`.
    void stream_complete(Clock::time_point now);

    // Records the request, once, in the metrics and the ledger, and counts its tokens in /stats. A stream's own
    // time is what head_sent kept plus the relay's, a complete reply's the time until `now`.
    void finish(Clock::time_point now);

private:
    Metrics* metrics_;
    Metrics::EndpointRequests* requests_;
    Metrics::InFlight in_flight_;
    Clock::time_point start_;
    Duration waits_{};  // on the local model and the upstream
    std::optional<Duration> classify_;
    std::optional<Duration> upstream_;  // for the header: to the last byte, or to the head for streams
    std::optional<Duration> local_;     // the local model's answer, for the header
    std::optional<Clock::time_point> upstream_sent_;
    std::optional<Duration> head_own_;  // streams, from head_sent
    Duration relay_own_{};
    RequestRecord record_;
    std::string model_;
    std::string local_model_;
    SharedStats* stats_ = nullptr;
    TokenTotals totals_ = TokenTotals::remote;
    Ledger* ledger_ = nullptr;
    std::string endpoint_;
    std::string client_;
};

// A complete reply as it leaves: with its Server-Timing header, and recorded.
Reply timed(ChatTrace& trace, Reply reply);

}  // namespace vestibar
