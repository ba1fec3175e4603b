#include "config/config.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/quote.hpp"

namespace vestibar {
namespace {

// The paths under "/v1/" that Vestibar answers itself: no relayed prefix may cover them.
constexpr std::string_view kOwnApiPaths[] = {"/v1/chat/completions", "/v1/models"};

bool is_plain_segment_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Segments of unreserved characters, none empty, "." or "..": what follows "/v1/" can then be matched
// against request paths byte for byte and appended to the upstream's path as it stands.
bool plain_segments(std::string_view path) {
    for (;;) {
        const std::size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..") return false;
        for (const char c : segment)
            if (!is_plain_segment_char(c)) return false;
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

std::optional<ConfigError> relay_path_error(std::string_view entry) {
    constexpr std::string_view kApiRoot = "/v1/";
    const auto named = "server.relay_paths entry " + debug_quote(entry);
    if (!entry.starts_with(kApiRoot)) return ConfigError::validation(named + " must start with \"/v1/\"");
    if (!plain_segments(entry.substr(kApiRoot.size())))
        return ConfigError::validation(named + " must be \"/v1/\" and segments of letters, digits, \"-\", \".\", "
                                                 "\"_\" or \"~\" joined by \"/\", none empty, \".\" or \"..\"");
    for (const std::string_view own : kOwnApiPaths) {
        if (own == entry || (own.starts_with(entry) && own[entry.size()] == '/'))
            return ConfigError::validation(named + " covers " + debug_quote(own) + ", which Vestibar answers itself");
    }
    return std::nullopt;
}

// Every time limit that becomes a deadline, named as the errors name it.
std::optional<ConfigError> time_limit_error(const Config& config) {
    const std::pair<std::string_view, std::uint64_t> limits[] = {
        {"server.upstream_timeout_secs", config.server.upstream_timeout_secs},
        {"server.shutdown_grace_secs", config.server.shutdown_grace_secs},
        {"server.client_header_timeout_secs", config.server.client_header_timeout_secs},
        {"server.client_body_timeout_secs", config.server.client_body_timeout_secs},
        {"server.client_idle_timeout_secs", config.server.client_idle_timeout_secs},
        {"llm.timeout_secs", config.llm.timeout_secs},
    };
    for (const auto& [name, secs] : limits)
        if (secs > kMaxTimeLimitSecs)
            return ConfigError::validation(fmt::format("{} must be at most {} (ten years)", name, kMaxTimeLimitSecs));
    return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_host_name_char(char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '.' || c == '_'; }

// Letters, digits, "-", "." and "_" (an IPv4 address is such a name).
bool is_host_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), is_host_name_char);
}

// A name as a Host header gives it, without port. A port or brackets would never match, as the port is not
// compared.
std::optional<ConfigError> allowed_host_error(std::string_view entry) {
    if (is_host_name(entry)) return std::nullopt;
    return ConfigError::validation("server.allowed_hosts entry " + debug_quote(entry) +
                                   " must be a host name of letters, digits, \"-\", \".\" or \"_\", without port");
}

// A pattern is compared with the model a request names, which never holds a blank or a control character; an
// empty pattern would match only a request without a model, which is never routed.
std::optional<ConfigError> model_route_error(const std::vector<ModelRoute>& routes) {
    const auto blank_or_control = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; };
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const std::string& pattern = routes[i].model;
        const auto named = fmt::format("routing.model-routes[{}].model: ", i);
        if (pattern.empty()) return ConfigError::validation(named + "must not be empty");
        if (std::any_of(pattern.begin(), pattern.end(), blank_or_control))
            return ConfigError::validation(named + debug_quote(pattern) +
                                           " must not hold a blank or a control character");
    }
    return std::nullopt;
}

// A URI scheme: a letter, then letters, digits, "+", "-" and ".".
bool is_scheme(std::string_view scheme) {
    return !scheme.empty() && is_letter(scheme.front()) && std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return is_letter(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
    });
}

// A host name or a bracketed IPv6 address, then a port of 1 to 65535 or none.
bool is_host_and_port(std::string_view authority) {
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        const auto address = authority.substr(1, close - 1);
        const auto v6_char = [](char c) {
            return is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') || c == ':' || c == '.';
        };
        if (!std::all_of(address.begin(), address.end(), v6_char)) return false;
        port = authority.substr(close + 1);
    } else {
        const auto colon = authority.find(':');
        if (!is_host_name(authority.substr(0, colon))) return false;
        port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (port.empty()) return true;
    if (!port.starts_with(':')) return false;
    port.remove_prefix(1);
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    return ec == std::errc() && end == port.data() + port.size() && number >= 1 && number <= 65535;
}

// An origin as a browser sends it in `Origin`; a path, even "/", would never match.
std::optional<ConfigError> allowed_origin_error(std::string_view entry) {
    const auto marker = entry.find("://");
    if (marker != std::string_view::npos && is_scheme(entry.substr(0, marker)) &&
        is_host_and_port(entry.substr(marker + 3)))
        return std::nullopt;
    return ConfigError::validation("server.allowed_origins entry " + debug_quote(entry) +
                                   " must be an origin, scheme://host or scheme://host:port, without path");
}

}  // namespace

std::optional<ConfigError> Config::validate(const Config& config) {
    if (config.server.bind.empty()) return ConfigError::validation("server.bind must not be empty");
    if (config.llm.endpoint.empty()) return ConfigError::validation("llm.endpoint must not be empty");
    if (config.ledger.path && config.ledger.path->empty())
        return ConfigError::validation("ledger.path must not be empty (leave it out for the default)");
    if (config.ledger.retain_days == 0) return ConfigError::validation("ledger.retain_days must be greater than 0");
    // Written as "not inside" so that a NaN threshold is refused too.
    const float threshold = config.routing.confidence_threshold;
    if (!(threshold >= 0.0f && threshold <= 1.0f))
        return ConfigError::validation("routing.confidence_threshold must be between 0.0 and 1.0");
    if (auto error = model_route_error(config.routing.model_routes)) return error;
    if (config.image_pipeline.max_dimension == 0)
        return ConfigError::validation("image_pipeline.max_dimension must be greater than 0");
    const auto quality = config.image_pipeline.jpeg_quality;
    if (quality < 1 || quality > 100)
        return ConfigError::validation("image_pipeline.jpeg_quality must be between 1 and 100");
    // A client limit of zero would close every connection before its first request could arrive.
    const auto& server = config.server;
    if (server.client_header_timeout_secs == 0)
        return ConfigError::validation("server.client_header_timeout_secs must be greater than 0");
    if (server.client_body_timeout_secs == 0)
        return ConfigError::validation("server.client_body_timeout_secs must be greater than 0");
    if (server.client_idle_timeout_secs == 0)
        return ConfigError::validation("server.client_idle_timeout_secs must be greater than 0");
    if (auto error = time_limit_error(config)) return error;
    for (const auto& entry : server.relay_paths)
        if (auto error = relay_path_error(entry.path)) return error;
    for (const auto& entry : server.allowed_hosts)
        if (auto error = allowed_host_error(entry)) return error;
    for (const auto& entry : server.allowed_origins)
        if (auto error = allowed_origin_error(entry)) return error;
    return std::nullopt;
}

}  // namespace vestibar
