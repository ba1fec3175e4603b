// A scripted HTTP/1.1 server for tests, on a loopback port the OS picks: it records every request and
// answers with whatever raw bytes the script writes (split chunks, pauses, resets, broken framing).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vestibar::test {

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// One accepted connection, as the script sees it.
class FakeConnection {
public:
    explicit FakeConnection(int fd) : fd_(fd) {}
    // False when the peer is gone.
    bool write(std::string_view bytes);
    // Closes with a reset instead of an orderly close.
    void reset();
    void close_after() { keep_open_ = false; }
    // Holds the connection without answering until the peer closes it; false when `limit` passes first.
    bool wait_for_peer_close(std::chrono::milliseconds limit);
    bool keep_open() const { return keep_open_; }
    int fd() const { return fd_; }

private:
    int fd_;
    bool keep_open_ = true;
};

class FakeHttpServer {
public:
    using Script = std::function<void(FakeConnection&, const ReceivedRequest&)>;
    explicit FakeHttpServer(Script script);
    ~FakeHttpServer();

    std::uint16_t port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:PORT"
    std::vector<ReceivedRequest> requests() const;
    // Waits until `n` requests have arrived (or the timeout passes).
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    int connections_accepted() const { return accepted_.load(); }
    // Connections whose peer has closed, as seen by the server.
    int connections_closed() const { return closed_.load(); }

private:
    void accept_loop();
    void serve(int fd);

    Script script_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_{0};
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    std::vector<int> open_fds_;
    // One thread per connection; finished ones are joined as new connections arrive, so that a long
    // run does not pile up exited threads.
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> threads_;
    std::thread acceptor_;
};

// A complete reply with content-length.
std::string http_reply(int status, std::string_view body, std::string_view content_type = "application/json",
                       std::string_view extra_headers = "");
// The head of a chunked reply, and one chunk of it.
std::string chunked_head(int status, std::string_view content_type = "text/event-stream");
std::string chunk(std::string_view data);

// A script that always answers the same reply.
FakeHttpServer::Script always(std::string reply);

}  // namespace vestibar::test
