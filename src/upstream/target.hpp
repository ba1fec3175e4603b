// Where a request goes: the URL parsed once per event loop into host, port, path and pool key, the
// origin-form target a request names, and the texts of failures, which name the URL without its query.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "base/result.hpp"
#include "upstream/http_client.hpp"

namespace vestibar::upstream {

struct Target {
    bool tls = false;
    std::string host;
    std::string port;
    std::string path;         // as written in the URL, possibly empty
    std::optional<std::string> query;
    std::string host_header;  // host[:port] as sent in "host"
    std::string origin;       // the request target of a request that adds none to the URL's
    std::string key;          // pool key: scheme, host and port
    std::string display;      // the URL without user information, for error texts
};

Result<Target, std::string> parse_target(std::string_view url);

// The same few URLs come back on every request: each loop keeps what it parsed.
Result<std::shared_ptr<const Target>, std::string> cached_target(const std::string& url);

// The origin-form request target: the URL's path, then the request's own path (`extra`); the URL's query,
// then the request's.
std::string origin_target(const Target& t, std::string_view extra);

// `extra`: the request's own target, which the texts name after the URL's path.
Failure send_failure(const Target& t, std::string_view extra, const boost::system::error_code& ec);
Failure body_failure(const Target& t, std::string_view extra, const boost::system::error_code& ec);

}  // namespace vestibar::upstream
