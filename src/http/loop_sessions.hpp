// The connections one event loop serves, as that loop keeps them: what each is doing and until when,
// a sweep that ends the waits that ran out of time, and the drain. Everything here runs on the loop's
// own thread, so a request pays no lock; only the count of open connections is read from elsewhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/system/error_code.hpp>

#include "http/server_limits.hpp"
#include "net/socket.hpp"

namespace vestibar {

struct DrainReport;
class LoopSessions;

using SteadyTime = std::chrono::steady_clock::time_point;

// What a connection is doing, as far as its time limits and a drain are concerned.
enum class SessionPhase {
    waiting,    // for the first byte of a request; a drain closes it at once
    head,       // reading a request head
    body,       // reading a request body
    handling,   // its endpoint is at work; the endpoint's own limits apply
    replying,   // writing a reply
    streaming,  // relaying a stream; the relay has its own limit
};

// A connection's entry in its loop's table, for the connection's whole life.
class SessionEntry {
public:
    SessionEntry(LoopSessions& loop, Socket& socket);
    ~SessionEntry();
    SessionEntry(const SessionEntry&) = delete;
    SessionEntry& operator=(const SessionEntry&) = delete;

    // From now, the socket's pending operations are cancelled once `until` passes, until the next phase.
    void enter(SessionPhase phase, SteadyTime until = SteadyTime::max());
    // A new time limit for the current phase.
    void extend(SteadyTime until) { until_ = until; }
    // The current phase ran out of time.
    bool timed_out() const { return timed_out_; }
    // An operation aborted because its phase ran out of time reports the time-out.
    boost::system::error_code explain(boost::system::error_code ec) const;

    bool draining() const;
    const ServerLimits& limits() const;

private:
    friend class LoopSessions;
    LoopSessions& loop_;
    Socket& socket_;
    SessionPhase phase_ = SessionPhase::waiting;
    SteadyTime until_ = SteadyTime::max();
    bool timed_out_ = false;
    std::size_t index_ = 0;  // in the loop's table
};

class LoopSessions {
public:
    LoopSessions(LoopExecutor loop, ServerLimits limits);
    ~LoopSessions();
    LoopSessions(const LoopSessions&) = delete;
    LoopSessions& operator=(const LoopSessions&) = delete;

    const ServerLimits& limits() const { return limits_; }
    bool draining() const { return draining_; }
    // Connections open on this loop; read from any thread.
    std::size_t open() const { return open_.load(std::memory_order_relaxed); }

    // Closes the connections that wait for a request; the others end after their current reply or stream.
    void begin_drain();
    // Ends every connection left, counting in `report` the requests and streams it cuts.
    void cut(DrainReport& report);
    // Stops the sweep; called before the loop goes away (the entries may outlive it by a little).
    void stop_sweep();

private:
    friend class SessionEntry;
    using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                    boost::asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>;

    void add(SessionEntry& entry);
    void remove(SessionEntry& entry);
    void arm();
    void sweep();

    const ServerLimits limits_;
    // How often the sweep looks: a fraction of the shortest limit, so that an expired wait ends soon after.
    const std::chrono::milliseconds tick_;
    std::vector<SessionEntry*> entries_;
    std::atomic<std::size_t> open_{0};
    bool draining_ = false;
    std::unique_ptr<Timer> sweeper_;
    bool armed_ = false;
};

}  // namespace vestibar
