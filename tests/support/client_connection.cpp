#include "support/client_connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace vestibar::test {

ClientConnection::ClientConnection(std::uint16_t port) : fd_(connect_loopback(port)) {}

ClientConnection::~ClientConnection() { close(); }

ClientConnection::ClientConnection(ClientConnection&& other) noexcept
    : fd_(other.fd_), pending_(std::move(other.pending_)) {
    other.fd_ = -1;
}

void ClientConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool ClientConnection::send(std::string_view bytes) {
    if (fd_ < 0) return false;
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

long ClientConnection::read_some(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, timeout.count())));
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    pending_.append(buf, static_cast<std::size_t>(n));
    return n;
}

namespace {

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point until) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
}

}  // namespace

std::optional<HttpReply> ClientConnection::read_reply(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::size_t used = 0;
        if (auto reply = parse_reply(pending_, false, &used)) {
            pending_.erase(0, used);
            return reply;
        }
        const auto left = left_until(until);
        if (left.count() <= 0) return std::nullopt;
        const long n = read_some(left);
        if (n < 0) {
            // A reply without a length ends with the connection.
            auto reply = parse_reply(pending_, true, &used);
            if (reply) pending_.erase(0, used);
            return reply;
        }
    }
}

std::string ClientConnection::read_to_end(std::chrono::milliseconds timeout, bool* closed) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    for (;;) {
        const auto left = left_until(until);
        if (left.count() <= 0) break;
        if (read_some(left) < 0) {
            ended = true;
            break;
        }
    }
    if (closed) *closed = ended;
    return std::exchange(pending_, std::string());
}

bool ClientConnection::read_until(std::string_view text, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (pending_.find(text) == std::string::npos) {
        const auto left = left_until(until);
        if (left.count() <= 0 || read_some(left) < 0) return false;
    }
    return true;
}

std::string ClientConnection::read_once(std::chrono::milliseconds timeout, bool& closed) {
    if (pending_.empty() && read_some(timeout) < 0) closed = true;
    return std::exchange(pending_, std::string());
}

std::string post_json_kept(std::string_view path, std::string_view body, std::string_view extra_headers) {
    std::string r = "POST " + std::string(path) + " HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n";
    r += extra_headers;
    r += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
    r += body;
    return r;
}

std::string get_kept(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nhost: localhost\r\n\r\n"; }

}  // namespace vestibar::test
