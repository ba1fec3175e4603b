#include "http/loop_sessions.hpp"

#include <algorithm>

#include <boost/beast/core/error.hpp>

#include "http/listener.hpp"

namespace vestibar {
namespace {

using namespace std::chrono_literals;

std::chrono::milliseconds sweep_tick(const ServerLimits& l) {
    const auto shortest = std::min({l.header_timeout, l.body_timeout, l.idle_timeout});
    return std::clamp(shortest / 4, std::chrono::milliseconds(50ms), std::chrono::milliseconds(1s));
}

}  // namespace

SessionEntry::SessionEntry(LoopSessions& loop, Socket& socket) : loop_(loop), socket_(socket) { loop_.add(*this); }

SessionEntry::~SessionEntry() { loop_.remove(*this); }

void SessionEntry::enter(SessionPhase phase, SteadyTime until) {
    phase_ = phase;
    until_ = until;
    timed_out_ = false;
}

boost::system::error_code SessionEntry::explain(boost::system::error_code ec) const {
    return ec && timed_out_ ? boost::system::error_code(boost::beast::error::timeout) : ec;
}

bool SessionEntry::draining() const { return loop_.draining(); }

const ServerLimits& SessionEntry::limits() const { return loop_.limits(); }

LoopSessions::LoopSessions(LoopExecutor loop, ServerLimits limits)
    : limits_(limits), tick_(sweep_tick(limits)), sweeper_(std::make_unique<Timer>(loop)) {}

LoopSessions::~LoopSessions() = default;

void LoopSessions::add(SessionEntry& entry) {
    entry.index_ = entries_.size();
    entries_.push_back(&entry);
    open_.fetch_add(1, std::memory_order_relaxed);
    if (!armed_) arm();
}

void LoopSessions::remove(SessionEntry& entry) {
    entries_.back()->index_ = entry.index_;
    entries_[entry.index_] = entries_.back();
    entries_.pop_back();
    open_.fetch_sub(1, std::memory_order_relaxed);
}

// One timer for the loop instead of one per connection and phase: entering a phase costs a store.
void LoopSessions::arm() {
    armed_ = sweeper_ != nullptr;
    if (!armed_) return;
    sweeper_->expires_after(tick_);
    sweeper_->async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        sweep();
        if (entries_.empty()) armed_ = false;
        else arm();
    });
}

// A wait is cancelled on every sweep while its phase is past its time: an operation that completed just
// before one sweep and started again cannot slip through the next.
void LoopSessions::sweep() {
    const auto now = std::chrono::steady_clock::now();
    for (auto* entry : entries_) {
        if (now < entry->until_) continue;
        entry->timed_out_ = true;
        boost::system::error_code ignored;
        entry->socket_.cancel(ignored);
    }
}

void LoopSessions::begin_drain() {
    draining_ = true;
    for (auto* entry : entries_) {
        if (entry->phase_ != SessionPhase::waiting) continue;
        boost::system::error_code ignored;
        entry->socket_.cancel(ignored);
    }
}

void LoopSessions::cut(DrainReport& report) {
    for (auto* entry : entries_) {
        const bool streaming = entry->phase_ == SessionPhase::streaming;
        if (streaming) ++report.streams_cut;
        else if (entry->phase_ != SessionPhase::waiting) ++report.requests_cut;
        // The client sees the end at once; the connection's coroutine closes the socket as it unwinds. A
        // relay learns of it from its watch on the client, which a cancel would silence.
        boost::system::error_code ignored;
        entry->socket_.shutdown(Socket::shutdown_both, ignored);
        if (!streaming) entry->socket_.cancel(ignored);
    }
}

void LoopSessions::stop_sweep() {
    sweeper_.reset();
    armed_ = false;
}

}  // namespace vestibar
