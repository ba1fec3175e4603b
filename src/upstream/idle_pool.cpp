/*
 * Keeps connections for reuse in one vector per event loop, ordered by when they were put back.
 * put appends, take searches from the newest end, and a one-second timer drops entries past their
 * limit. The first put starts the timer, and a tick that leaves the vector empty ends it, so a
 * later put starts another. No lock guards this state.
 */
#include "upstream/idle_pool.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/execution.hpp>

namespace vestibar::upstream {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// An idle connection can carry a request while the server has neither closed it nor sent anything on
// it (a TLS close alert included); a look at the socket, without waiting, tells.
bool still_open(Connection& c) {
    char byte;
    // Peeking leaves any bytes in place. A result of 0 means the peer has closed and a positive
    // one means data nobody asked for; either rules the connection out, as does an error other
    // than these two.
    const ssize_t n = ::recv(c.tcp().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

IdlePool& IdlePool::of(const asio::any_io_executor& ex) {
    return asio::use_service<IdlePool>(asio::query(ex, asio::execution::context));
}

std::unique_ptr<Connection> IdlePool::take(const void* client, const std::string& key) {
    const auto now = Clock::now();
    // Erasing at i while counting down leaves the lower indices valid, so the search can go on
    // past a dropped entry.
    for (std::size_t i = idle_.size(); i-- > 0;) {
        if (idle_[i].client != client || idle_[i].target->key != key) continue;
        auto conn = std::move(idle_[i].conn);
        const bool expired = now - conn->idle_since >= idle_[i].max_idle;
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        if (expired || !still_open(*conn)) continue;
        conn->reused = true;
        return conn;
    }
    return nullptr;
}

void IdlePool::put(const void* client, std::shared_ptr<const Target> target, std::unique_ptr<Connection> conn,
                   Clock::duration max_idle) {
    conn->idle_since = Clock::now();
    idle_.push_back({client, std::move(target), std::move(conn), max_idle});
    if (idle_.size() > kMaxIdlePerLoop) idle_.erase(idle_.begin());
    // Eviction takes the front, so back() is still the entry just added.
    if (!reaper_) start_reaper(idle_.back().conn->tcp().get_executor());
}

void IdlePool::shutdown() {
    idle_.clear();
    if (reaper_) reaper_->cancel();
    reaper_.reset();
}

void IdlePool::purge() {
    const auto now = Clock::now();
    std::erase_if(idle_, [&](const Idle& i) { return now - i.conn->idle_since >= i.max_idle; });
}

void IdlePool::start_reaper(asio::any_io_executor ex) {
    reaper_ = std::make_unique<asio::steady_timer>(ex);
    arm();
}

void IdlePool::arm() {
    reaper_->expires_after(std::chrono::seconds(1));
    reaper_->async_wait([this](const boost::system::error_code& ec) {
        // A cancelled wait must stop here: shutdown resets reaper_, which arm() would dereference.
        if (ec) return;
        purge();
        if (idle_.empty()) {
            reaper_.reset();
            return;
        }
        arm();
    });
}

}  // namespace vestibar::upstream
