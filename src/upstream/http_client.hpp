// The outgoing HTTP/1.1 client, for the upstream API and the local model server: send a request (a JSON
// POST unless it says otherwise), read the reply whole or piece by piece, with keep-alive connections
// pooled per event loop, TLS through OpenSSL (certificate and host name verified, SNI), and a total time
// limit per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace vestibar::upstream {

struct ClientSettings {
    std::chrono::milliseconds total_timeout{std::chrono::seconds(120)};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    std::chrono::seconds tcp_keepalive{15};
    // A whole reply body (post) longer than this fails as a body error instead of growing without limit.
    std::uint64_t max_body_bytes = 64 * 1024 * 1024;
};

struct Request {
    std::string url;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method = "POST";
    // A path, and a query after "?", that go after the path of `url`; its query comes after url's own.
    std::string target{};
    std::string content_type = "application/json";  // empty: no content-type
};

// Why a request failed and at which stage.
struct Failure {
    enum class Stage { Send, Body };
    Stage stage = Stage::Send;
    bool timed_out = false;
    std::string text;
};

struct Head {
    unsigned status = 0;
    std::string reason;  // the standard phrase for the status ("Service Unavailable")
    std::optional<std::string> content_type;
    std::optional<std::string> request_id;  // "x-request-id"
    // What clients of the upstream API read from its replies, to be relayed as they came: "x-request-id",
    // "retry-after", "retry-after-ms", "x-ratelimit-*" and "openai-*", in the order received (fields of
    // one name together). No other field.
    std::vector<std::pair<std::string, std::string>> relayed;
    // "503 Service Unavailable"
    std::string status_text() const;
};

struct Response {
    Head head;
    std::string body;
    std::chrono::steady_clock::time_point head_at{};  // when the head had been read
};

// A reply whose body is read piece by piece. Dropping it before the end closes the connection.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    virtual const Head& head() const = 0;
    // The next piece of the body, as it arrived; an empty view at the end of the body.
    virtual boost::asio::awaitable<Result<std::string_view, Failure>> next() = 0;
    // A piece of the body read with the head, taken as next() would take it; nothing when next() would
    // have to read, or the body is at its end.
    virtual std::optional<std::string_view> next_ready() { return std::nullopt; }
    // Aborts a pending next() from another coroutine on the same event loop.
    virtual void cancel() = 0;
    // The rest of the body at once; past `max_bytes` it fails as a body error, as post() does.
    virtual boost::asio::awaitable<Result<std::string, Failure>> read_rest(std::uint64_t max_bytes) = 0;
    // Replaces the request's time limit for the rest of the body: the body must have ended by `until`.
    virtual void set_time_limit(std::chrono::steady_clock::time_point until) = 0;
};

// Why `url` cannot be the URL of a request ("URL scheme is not allowed: ftp": only http and https, with a
// host), or nothing when it can.
std::optional<std::string> url_fault(std::string_view url);

class Client {
public:
    static Result<std::shared_ptr<Client>, std::string> create(ClientSettings settings);
    ~Client();

    // Both send the request with its method: POST unless it names another.
    // Sends the request and reads the whole reply (at most max_body_bytes of body).
    boost::asio::awaitable<Result<Response, Failure>> post(Request request);
    // Sends the request and reads the reply head; the body is read through the stream (none for HEAD).
    boost::asio::awaitable<Result<std::unique_ptr<BodyStream>, Failure>> post_streaming(Request request);

    const ClientSettings& settings() const;

    struct Impl;

private:
    explicit Client(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace vestibar::upstream
