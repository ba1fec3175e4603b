// The per-connection time limit: a read pending on a loopback connection ends when the limit in force
// passes, however the limits before it were set and ended, and never while none is set.
#include "net/deadline.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <gtest/gtest.h>

namespace vestibar {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Pair {
    asio::io_context io;
    Socket near{io.get_executor()};
    asio::ip::tcp::socket far{io};

    Pair() {
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        near.connect(acceptor.local_endpoint());
        acceptor.accept(far);
    }

    // How long a read on `near` waited before it ended, and how, within `limit`.
    struct Ended {
        Clock::duration after;
        boost::system::error_code ec;
    };
    std::optional<Ended> read_until(Clock::duration limit) {
        const auto start = Clock::now();
        std::optional<Ended> ended;
        char byte;
        near.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t) {
            ended = Ended{Clock::now() - start, ec};
        });
        io.run_for(limit);
        return ended;
    }
};

TEST(Watchdog, EndsAReadWhenTheLimitInForcePasses) {
    struct Case {
        const char* name;
        void (*set)(Watchdog&);
        std::optional<Clock::duration> ends_after;  // at least this long; nothing: the read goes on
    };
    const Case cases[] = {
        {"a limit", [](Watchdog& w) { w.arm(Clock::now() + 50ms); }, 50ms},
        {"a limit ended", [](Watchdog& w) {
             w.arm(Clock::now() + 30ms);
             w.disarm();
         }, std::nullopt},
        {"a later limit after an earlier one ended", [](Watchdog& w) {
             w.arm(Clock::now() + 20ms);
             w.disarm();
             w.arm(Clock::now() + 150ms);
         }, 150ms},
        {"an earlier limit after a later one", [](Watchdog& w) {
             w.arm(Clock::now() + 2s);
             w.arm(Clock::now() + 40ms);
         }, 40ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        Watchdog watchdog(pair.near);
        c.set(watchdog);
        const auto ended = pair.read_until(600ms);
        if (!c.ends_after) {
            EXPECT_FALSE(ended) << "a read ended with no limit set";
            EXPECT_FALSE(watchdog.fired());
            continue;
        }
        ASSERT_TRUE(ended) << "the limit did not end the read";
        EXPECT_GE(ended->after, *c.ends_after - 5ms);
        EXPECT_LT(ended->after, 500ms);
        EXPECT_TRUE(watchdog.fired());
        EXPECT_EQ(watchdog.explain(ended->ec), boost::system::error_code(boost::beast::error::timeout));
    }
}

}  // namespace
}  // namespace vestibar
