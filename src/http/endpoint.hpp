// What the connection knows of the endpoints behind it: one answers a request, with a complete reply or
// a stream. The connection reads, limits and writes; an endpoint decides, and does no client I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "http/reply.hpp"

namespace vestibar {

struct HeaderField {
    std::string_view name;
    std::string_view value;
};

// A request as the endpoints see it. Method, target and fields point into the connection's copy of
// the head, which outlives the call that answers the request.
struct Request {
    std::string_view method;
    std::string_view target;  // path and query, as sent
    boost::container::small_vector<HeaderField, 16> fields;  // in the order received
    std::string body;

    // The first value of the field `name` (ASCII case-insensitive).
    std::optional<std::string_view> field(std::string_view name) const;
};

using Answer = std::variant<Reply, StreamedReply>;

class Endpoint {
public:
    virtual ~Endpoint() = default;
    // A refusal judged from the head alone, before the body is read (a content type it cannot take).
    virtual std::optional<Reply> refuse_head(const Request&) const { return std::nullopt; }
    // Whether a body that cannot be read is answered with that fault (413, 400). An endpoint that reads
    // no body answers anyway, and the connection closes after the reply.
    virtual bool needs_body() const { return false; }
    virtual boost::asio::awaitable<Answer> answer(Request request) const = 0;
};

}  // namespace vestibar
