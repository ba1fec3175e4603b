// The usage ledger: rows of answered requests handed over without waiting, written by one thread of its
// own in batches at most a second apart, old rows deleted once a day. Writing never holds up a request:
// a full queue or a full disk loses rows, counted, with at most one ERROR line a minute; a batch that meets
// another program's lock waits for the next (as long as the queue's size allows). A file deleted or
// replaced under the writer is made or opened again at its path. A ledger that cannot be opened is off,
// with its reason, and Vestibar serves without it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "ledger/ledger_row.hpp"
#include "log/bounded_queue.hpp"

namespace vestibar {

struct WriterState;

struct LedgerSettings {
    std::filesystem::path path;
    std::uint64_t retain_days = 400;
    PriceTable prices;  // for the cost counters
    // Rows waiting for the writer; beyond it new rows are dropped.
    std::size_t queue_capacity = 65536;
    std::chrono::milliseconds batch_interval{1000};
};

// At most one ERROR line a minute: the first caller of a minute gets to write it.
class ErrorThrottle {
public:
    bool due(std::chrono::steady_clock::time_point now);

private:
    std::atomic<std::int64_t> next_ns_{0};
};

class Ledger {
public:
    // Opens (or makes) the file and starts the writer; when the file cannot be used, logs one ERROR line
    // with the path and the reason and gives a ledger that is off. The writer's own connection is opened with
    // the first rows (at once when old rows are due to be deleted), so that an idle process holds none.
    static std::shared_ptr<Ledger> open(LedgerSettings settings);
    // A ledger turned off in the configuration: it keeps nothing, and counts nothing as dropped.
    static std::shared_ptr<Ledger> disabled();
    // A ledger that cannot be had for `reason`, logged as open() logs it.
    static std::shared_ptr<Ledger> off(std::string reason);
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    // Hands the row to the writer; never waits. A row that cannot be queued is counted as dropped.
    void record(LedgerRow row);
    // Writes what is queued and stops the writer; rows recorded after it are dropped. Idempotent.
    void drain();

    bool on() const { return opened_; }
    // Why the ledger is off ("disabled in the configuration", or why the file could not be used).
    const std::string& off_reason() const { return off_reason_; }
    const std::filesystem::path& path() const { return settings_.path; }
    const PriceTable& prices() const { return settings_.prices; }

    std::uint64_t dropped_rows() const { return dropped_.load(std::memory_order_relaxed); }
    // What the rows handed to the writer since start cost, by priced model.
    std::vector<std::pair<std::string, double>> cost_by_model() const;

private:
    Ledger(LedgerSettings settings, std::string off_reason, bool count_when_off);
    void write_until_drained(WriterState state);
    // New rows join those waiting; beyond the queue's size the oldest are dropped.
    void take_rows(WriterState& state, std::vector<LedgerRow> rows);
    // The waiting rows in one transaction; dropped, counted, when they cannot be written, unless another
    // program's lock kept them out and this is not the last try.
    void write_waiting(WriterState& state, bool last_try);
    // Moves the writer to the file now at the path when the open one was deleted or replaced, and says so.
    void follow_path(WriterState& state);
    void drop(std::size_t rows, std::string_view why);
    void add_costs(const std::vector<LedgerRow>& rows);

    LedgerSettings settings_;
    std::string off_reason_;
    bool count_when_off_ = false;
    bool opened_ = false;
    BoundedQueue<LedgerRow> queue_;
    std::atomic<std::uint64_t> dropped_{0};
    ErrorThrottle throttle_;
    mutable std::mutex costs_mutex_;
    std::map<std::string, double, std::less<>> costs_;
    std::thread writer_;
};

}  // namespace vestibar
