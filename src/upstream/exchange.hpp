// One exchange with the upstream: a connection taken from the loop's pool or opened, the request written,
// and the head of its final reply read; a stale pooled connection is replaced while nothing of the request
// has reached the server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "upstream/connection.hpp"
#include "upstream/http_client.hpp"
#include "upstream/reply_reader.hpp"
#include "upstream/target.hpp"

namespace vestibar::upstream {

struct Client::Impl {
    ClientSettings settings;

    // Back to the pool of its loop, for the next request to the same target.
    void checkin(std::shared_ptr<const Target> target, std::unique_ptr<Connection> conn);
};

// A request sent and its final reply head read: the connection, whose time limit goes on covering the
// body, its reader holding the head.
struct Exchange {
    std::shared_ptr<const Target> target;
    std::string extra;  // the request's own target
    std::unique_ptr<Connection> conn;
};

boost::asio::awaitable<Result<Exchange, Failure>> open_exchange(Client::Impl& impl, const Request& request,
                                                                ReplyReader::Body body,
                                                                std::optional<std::uint64_t> body_limit);

}  // namespace vestibar::upstream
