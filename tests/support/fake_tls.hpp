// A TLS server for tests, on a loopback port, answering every request with one fixed reply. The two
// certificates below are self-signed for the name "localhost" (no IP address), valid until 2126.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vestibar::test {

inline constexpr const char* kLocalhostCertA = R"(-----BEGIN CERTIFICATE-----
MIIBlTCCATugAwIBAgIUFboytuQnRuCXD7iGFaXtr415QpQwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTIxNzAxMzExM1oYDzIxMjYxMTIz
MDEzMTEzWjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAASJwWUEfVVJYz5awDKo9pRleva4HZ0fswnFvkKTO49Mt14kVVlDWwJr
VuTjX2FSLuG3NWB4xAxsvRbdNvDpxqv3o2kwZzAdBgNVHQ4EFgQUOsC1ZU3oeHdu
V5X3pRSvvVeTv1gwHwYDVR0jBBgwFoAUOsC1ZU3oeHduV5X3pRSvvVeTv1gwDwYD
VR0TAQH/BAUwAwEB/zAUBgNVHREEDTALgglsb2NhbGhvc3QwCgYIKoZIzj0EAwID
SAAwRQIgZ+i7ix4beAlf+WRyvMwxyVOvprmz7t65WY2F3d+E4EgCIQDPVN7f7wCQ
ojIeoRIQsPqxI/I6AwDunEYwEVYpCwZDEA==
-----END CERTIFICATE-----
)";
inline constexpr const char* kLocalhostKeyA = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgXW+Ehp3nUHknPdYM
+PzgErvQRqzZhCk04FchazV++3WhRANCAASJwWUEfVVJYz5awDKo9pRleva4HZ0f
swnFvkKTO49Mt14kVVlDWwJrVuTjX2FSLuG3NWB4xAxsvRbdNvDpxqv3
-----END PRIVATE KEY-----
)";
inline constexpr const char* kLocalhostCertB = R"(-----BEGIN CERTIFICATE-----
MIIBlTCCATugAwIBAgIUDEoS0XUiNy/s/N4FRZjkAgqj8EUwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTIxNzAxMzExM1oYDzIxMjYxMTIz
MDEzMTEzWjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAQM2g6qsq9vkSxZSeZnSpgAueB4Gy3HdA8hR4WzG6QFLstnhU1S8PvO
ThQo5uCDHSCBtLMVYIIK3PVMvb8OpGDgo2kwZzAdBgNVHQ4EFgQUTU2xHNuXX0a1
72YLCn+m/HjuuncwHwYDVR0jBBgwFoAUTU2xHNuXX0a172YLCn+m/HjuuncwDwYD
VR0TAQH/BAUwAwEB/zAUBgNVHREEDTALgglsb2NhbGhvc3QwCgYIKoZIzj0EAwID
SAAwRQIgGBLuiMX0EbSGxwvnEE793OZgZEyk5EJLGQdn42azWrgCIQC3VlHubz2S
9tw+Rg54olMd3rsFKCwlCQcJMs78ycaigQ==
-----END CERTIFICATE-----
)";
inline constexpr const char* kLocalhostKeyB = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgefLTCGeHbJ2BxQIF
dx4dPKHhvbQ9ugdt1rjF1pJRQvChRANCAAQM2g6qsq9vkSxZSeZnSpgAueB4Gy3H
dA8hR4WzG6QFLstnhU1S8PvOThQo5uCDHSCBtLMVYIIK3PVMvb8OpGDg
-----END PRIVATE KEY-----
)";

class FakeTlsServer {
public:
    FakeTlsServer(const char* cert_pem, const char* key_pem, std::string reply);
    ~FakeTlsServer();
    std::uint16_t port() const { return port_; }
    int connections_accepted() const { return accepted_.load(); }
    int requests_served() const { return served_.load(); }

private:
    void accept_loop();
    void serve(int fd);

    void* ctx_ = nullptr;
    std::string reply_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> served_{0};
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace vestibar::test
