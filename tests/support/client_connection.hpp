// One client connection to a server under test, kept open across requests: send raw bytes, read
// replies one at a time, or watch the server end the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_call.hpp"

namespace vestibar::test {

class ClientConnection {
public:
    // Connects to the loopback port; connected() is false when that fails.
    explicit ClientConnection(std::uint16_t port);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;
    ClientConnection(ClientConnection&& other) noexcept;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // False when the server is gone.
    bool send(std::string_view bytes);
    // The next whole reply; nullopt when the connection ends or `timeout` passes first.
    std::optional<HttpReply> read_reply(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads until the server closes the connection; everything read (including bytes already held).
    // `closed` tells whether the end came before `timeout`.
    std::string read_to_end(std::chrono::milliseconds timeout, bool* closed = nullptr);
    // Reads until `text` has arrived (kept for read_reply); false when the connection ends first.
    bool read_until(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The bytes held plus what one read brings (nothing when `timeout` passes first); `closed` is set
    // when the server has ended the connection.
    std::string read_once(std::chrono::milliseconds timeout, bool& closed);
    void close();

private:
    // One read into `pending_`; 0 on timeout, -1 on end or error.
    long read_some(std::chrono::milliseconds timeout);

    int fd_ = -1;
    std::string pending_;
};

// A request with a JSON body that leaves the connection open for the next one.
std::string post_json_kept(std::string_view path, std::string_view body, std::string_view extra_headers = "");
std::string get_kept(std::string_view path);

}  // namespace vestibar::test
