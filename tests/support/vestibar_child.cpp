/*
 * Runs the program against a generated configuration and waits for it to answer. The constructor
 * picks a port, writes config.yaml, launches through Process with the home and XDG directories
 * turned into the scratch directory, then polls /health until it gets a 200, the child exits or
 * time runs out; only the 200 sets started_.
 */
#include "support/vestibar_child.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/http_call.hpp"

namespace vestibar::test {
namespace {

// Values go between double quotes as they are, so they must hold no quote or backslash.
std::string yaml_of(const ChildConfig& c, std::uint16_t port) {
    std::string y = "server:\n  bind: \"127.0.0.1:" + std::to_string(port) + "\"\n";
    y += "  upstream-url: \"" + c.upstream_url + "\"\n";
    y += "  upstream-timeout-secs: " + std::to_string(c.upstream_timeout_secs) + "\n";
    // Added while the server section is still open, so these lines need its two-blank indent and a
    // final newline.
    y += c.more_server_keys;
    y += "llm:\n  endpoint: \"" + c.llm_endpoint + "\"\n";
    y += "  timeout-secs: " + std::to_string(c.llm_timeout_secs) + "\n";
    y += "logging:\n  level: \"" + c.log_level + "\"\n";
    if (c.log_file) y += "  file: \"" + *c.log_file + "\"\n";
    y += c.more_sections;
    return y;
}

}  // namespace

namespace {

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

}  // namespace

// Port 0 lets the kernel choose, and getsockname tells which port it chose. The socket is closed
// before the return, so the port is not reserved for the caller. A failed bind or lookup gives 0.
std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto addr = loopback_address(0);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

HeldPort::HeldPort(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Lets the bind succeed while old connections of a stopped server linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const auto addr = loopback_address(port);
    held_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

HeldPort::~HeldPort() { ::close(fd_); }

VestibarChild::VestibarChild(const ScratchDir& dir, const ChildConfig& config) : port_(free_loopback_port()) {
    dir.write("config.yaml", yaml_of(config, port_));
    std::vector<std::string> argv{VESTIBAR_BINARY, "-c", (dir.path() / "config.yaml").string()};
    argv.insert(argv.end(), config.extra_args.begin(), config.extra_args.end());
    ProcessSpec launch{argv,
                     {{"HOME", (dir.path() / "home").string()},
                      {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()},
                      {"XDG_STATE_HOME", (dir.path() / "state").string()},
                      {"NO_COLOR", "1"}},
                     dir.path(),
                     config.max_open_files};
    process_ = std::make_unique<Process>(launch);
    const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
    while (std::chrono::steady_clock::now() < until) {
        // A zero timeout only polls. A child that has already ended leaves started_ false without
        // using up the ten seconds.
        if (process_->wait(std::chrono::milliseconds(0))) return;
        auto reply = http_exchange(port_, get("/health"), std::chrono::seconds(2));
        if (reply && reply->status == 200) {
            started_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace vestibar::test
