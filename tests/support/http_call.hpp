// A blocking HTTP/1.1 client for tests: raw request bytes in, parsed reply out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vestibar::test {

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;                            // de-chunked
    std::string raw;                             // everything read
};

// Connects, sends the bytes, reads one reply (content-length, chunked, or until close).
std::optional<HttpReply> http_exchange(std::uint16_t port, std::string_view request,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A request with a JSON body to the given path.
std::string post_json(std::string_view path, std::string_view body, std::string_view extra_headers = "");
std::string get(std::string_view path, std::string_view method = "GET");

// Parses one reply from the front of `raw`; nullopt when incomplete.
std::optional<HttpReply> parse_reply(std::string_view raw, bool eof, std::size_t* consumed = nullptr);

int connect_loopback(std::uint16_t port);

}  // namespace vestibar::test
