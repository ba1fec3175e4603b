// The Prometheus metrics of the server, kept in memory with the Prometheus C++ client library: requests,
// tokens and times of chat completions and relayed requests, requests of the other endpoints, the local
// model's health, and at scrape time the gauges and process figures read from their sources. Recording a
// request takes no lock of its own and allocates nothing once its series exist.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/recent_requests.hpp"
#include "metrics/request_record.hpp"
#include "types/intent.hpp"

namespace vestibar {

// The local model's health as the last classification call saw it.
struct LocalModelHealth {
    enum class State { unknown, up, down };
    State state = State::unknown;
    std::int64_t checked_ms = 0;  // when, ms since the Unix epoch; 0 before the first call
    std::string last_error;        // the last failure's summary, kept after the model recovers
    std::int64_t last_error_ms = 0;
};

// The figures the dashboard shows, read at one moment.
struct MetricsSnapshot {
    struct ModelTokens {
        std::string model;
        std::uint64_t input = 0;
        std::uint64_t output = 0;
    };
    std::array<std::uint64_t, kRequestRoutes> requests_by_route{};  // chat completions and relays, all statuses
    std::vector<ModelTokens> tokens;  // per model label, all routes; "other" last when used
    std::vector<double> added_bounds;  // upper bounds in seconds, +Inf left out
    std::vector<std::uint64_t> added_cumulative;  // per bound, then the total count
    double added_sum_seconds = 0;
    std::int64_t in_flight = 0;
    std::uint64_t open_connections = 0;
    LocalModelHealth local_model;
    std::vector<RecentRequest> recent;  // newest first
    double uptime_seconds = 0;
};

// What the usage ledger reports at scrape time: the rows it could not keep, and the cost of those it was
// handed since start by priced model.
struct LedgerFigures {
    std::uint64_t dropped_rows = 0;
    std::vector<std::pair<std::string, double>> cost_usd_by_model;
};

class Metrics {
public:
    explicit Metrics(std::string_view version);
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // A chat-completion or relayed request being answered: counted in flight until the token goes.
    class InFlight {
    public:
        explicit InFlight(std::atomic<std::int64_t>* count) : count_(count) {
            count_->fetch_add(1, std::memory_order_relaxed);
        }
        InFlight(InFlight&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
        InFlight& operator=(InFlight&&) = delete;
        ~InFlight() {
            if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
        }

    private:
        std::atomic<std::int64_t>* count_;
    };
    InFlight start_request() { return InFlight(&in_flight_); }

    // The requests of an endpoint other than chat completions, by status class.
    class EndpointRequests {
    public:
        virtual ~EndpointRequests() = default;
        virtual void count(unsigned status) = 0;
    };
    // For the endpoint serving `path`, its requests labelled with `route` ("none" when absent); the handle
    // lives as long as this. Made at start-up, before the first scrape.
    EndpointRequests& endpoint(std::string path, std::optional<RequestRoute> route = std::nullopt);

    // A request at its end: counted under `requests` (a relayed path's) when given, else as a chat
    // completion.
    void record_request(const RequestRecord& record, EndpointRequests* requests = nullptr);
    // Its time by outcome, and the local model's health when the model was asked.
    void record_classification(const ClassificationReport& report);

    // Where the count of open client connections is read at scrape time.
    void watch_connections(std::function<std::uint64_t()> open_connections);
    // Where the ledger's figures are read at scrape time; without it the ledger's metrics are left out.
    void watch_ledger(std::function<LedgerFigures()> ledger);

    // The text exposition format 0.0.4 of every metric, the process ones read now.
    std::string exposition() const;
    MetricsSnapshot snapshot() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::atomic<std::int64_t> in_flight_{0};
};

}  // namespace vestibar
