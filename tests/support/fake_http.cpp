#include "support/fake_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <stdexcept>

namespace vestibar::test {
namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads until `pred` holds for the buffer; false on end of file or error.
template <typename Pred>
bool read_until(int fd, std::string& buf, Pred pred) {
    char tmp[16384];
    while (!pred(buf)) {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
}

// Parses one request from the front of `buf`, reading more as needed.
bool read_request(int fd, std::string& buf, ReceivedRequest& out) {
    if (!read_until(fd, buf, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }))
        return false;
    const auto head_end = buf.find("\r\n\r\n");
    const std::string head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4);

    auto line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    out.method = request_line.substr(0, sp1);
    out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(pos, end - pos);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            out.headers[lower(line.substr(0, colon))] = value;
        }
        pos = end + 2;
    }

    if (auto it = out.headers.find("content-length"); it != out.headers.end()) {
        const std::size_t len = std::stoul(it->second);
        if (!read_until(fd, buf, [&](const std::string& b) { return b.size() >= len; })) return false;
        out.body = buf.substr(0, len);
        buf.erase(0, len);
    } else if (auto te = out.headers.find("transfer-encoding"); te != out.headers.end()) {
        for (;;) {
            if (!read_until(fd, buf, [](const std::string& b) { return b.find("\r\n") != std::string::npos; }))
                return false;
            const auto eol = buf.find("\r\n");
            const std::size_t size = std::stoul(buf.substr(0, eol), nullptr, 16);
            buf.erase(0, eol + 2);
            if (!read_until(fd, buf, [&](const std::string& b) { return b.size() >= size + 2; })) return false;
            out.body += buf.substr(0, size);
            buf.erase(0, size + 2);
            if (size == 0) break;
        }
    }
    return true;
}

}  // namespace

bool FakeConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool FakeConnection::wait_for_peer_close(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char sink[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0) return false;
        if (p.revents == 0) continue;
        if (::recv(fd_, sink, sizeof sink, 0) <= 0) {
            keep_open_ = false;
            return true;
        }
    }
}

void FakeConnection::reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd_, SHUT_RDWR);
    keep_open_ = false;
}

FakeHttpServer::FakeHttpServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 512) != 0)
        throw std::runtime_error("fake server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& w : threads_) w.thread.join();
}

std::string FakeHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ReceivedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(mutex_);
            if (requests_.size() >= n) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void FakeHttpServer::accept_loop() {
    while (!stopping_) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++accepted_;
        std::vector<Worker> finished;
        std::lock_guard lock(mutex_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(*it));
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& w : finished) w.thread.join();
        open_fds_.push_back(fd);
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::thread([this, fd, done] {
                                serve(fd);
                                done->store(true);
                            }),
                            done});
    }
}

void FakeHttpServer::serve(int fd) {
    std::string buf;
    FakeConnection conn(fd);
    for (;;) {
        ReceivedRequest request;
        if (!read_request(fd, buf, request)) {
            ++closed_;
            break;
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        script_(conn, request);
        if (!conn.keep_open() || stopping_) break;
    }
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
}

std::string http_reply(int status, std::string_view body, std::string_view content_type,
                       std::string_view extra_headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    if (!content_type.empty()) out += "content-type: " + std::string(content_type) + "\r\n";
    out += extra_headers;
    out += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

std::string chunked_head(int status, std::string_view content_type) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-type: " + std::string(content_type) +
           "\r\ntransfer-encoding: chunked\r\n\r\n";
}

std::string chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
}

FakeHttpServer::Script always(std::string reply) {
    return [reply = std::move(reply)](FakeConnection& c, const ReceivedRequest&) { c.write(reply); };
}

}  // namespace vestibar::test
