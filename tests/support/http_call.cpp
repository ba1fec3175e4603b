#include "support/http_call.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace vestibar::test {

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<HttpReply> parse_reply(std::string_view raw, bool eof, std::size_t* consumed) {
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return std::nullopt;
    HttpReply r;
    const std::string_view head = raw.substr(0, head_end);
    if (head.size() < 12) return std::nullopt;
    r.status = std::stoi(std::string(head.substr(9, 3)));
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos < head.size()) {
        pos += 2;
        auto end = head.find("\r\n", pos);
        const auto line = head.substr(pos, end == std::string_view::npos ? head.size() - pos : end - pos);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string name(line.substr(0, colon));
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value(line.substr(colon + 1));
            value.erase(0, value.find_first_not_of(' '));
            r.headers[name] = value;
        }
        pos = end;
    }
    std::size_t at = head_end + 4;
    if (r.status / 100 == 1) {
        auto rest = parse_reply(raw.substr(at), eof, consumed);
        if (rest && consumed) *consumed += at;
        return rest;
    }
    if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
        const std::size_t len = std::stoul(it->second);
        if (raw.size() < at + len) return std::nullopt;
        r.body = std::string(raw.substr(at, len));
        at += len;
    } else if (r.headers.count("transfer-encoding")) {
        for (;;) {
            const auto eol = raw.find("\r\n", at);
            if (eol == std::string_view::npos) return std::nullopt;
            const std::size_t size = std::stoul(std::string(raw.substr(at, eol - at)), nullptr, 16);
            if (raw.size() < eol + 2 + size + 2) return std::nullopt;
            r.body += raw.substr(eol + 2, size);
            at = eol + 2 + size + 2;
            if (size == 0) break;
        }
    } else {
        if (!eof) return std::nullopt;
        r.body = std::string(raw.substr(at));
        at = raw.size();
    }
    r.raw = std::string(raw.substr(0, at));
    if (consumed) *consumed = at;
    return r;
}

std::optional<HttpReply> http_exchange(std::uint16_t port, std::string_view request,
                                       std::chrono::milliseconds timeout) {
    const int fd = connect_loopback(port);
    if (fd < 0) return std::nullopt;
    std::string_view rest = request;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string raw;
    char buf[65536];
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::optional<HttpReply> reply;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            reply = parse_reply(raw, true);
            break;
        }
        raw.append(buf, static_cast<std::size_t>(n));
        if ((reply = parse_reply(raw, false))) break;
    }
    ::close(fd);
    return reply;
}

std::string post_json(std::string_view path, std::string_view body, std::string_view extra_headers) {
    std::string r = "POST " + std::string(path) + " HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n";
    r += extra_headers;
    r += "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n";
    r += body;
    return r;
}

std::string get(std::string_view path, std::string_view method) {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n";
}

}  // namespace vestibar::test
