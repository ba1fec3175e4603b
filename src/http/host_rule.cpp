/*
 * Decides whether a request may be answered, judging by its Host values. Each value is split into
 * name and port, and the name is tried first as a loopback name or address, then against the
 * configured names. A value that cannot be split is refused before either test. A
 * default-constructed rule skips all of this and accepts everything.
 */
#include "http/host_rule.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace vestibar {
namespace {

struct HostParts {
    std::string_view name;  // an IPv6 address without its brackets
    bool bracketed = false;
};

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `name`, `name:port`, `[v6]`, `[v6]:port`; nothing when the value is none of these.
std::optional<HostParts> split_host(std::string_view host) {
    std::string_view rest;
    HostParts parts;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parts.name = host.substr(1, close - 1);
        parts.bracketed = true;
        rest = host.substr(close + 1);
    } else {
        const auto colon = host.find(':');
        parts.name = host.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    }
    // The port is checked for form only and then dropped; an empty one passes, as in "localhost:".
    // An unbracketed "::1" fails here: its first colon leaves ":1" as the port, which is not all
    // digits.
    if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return std::nullopt;
    if (parts.name.empty()) return std::nullopt;
    return parts;
}

bool is_loopback_address(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

bool is_loopback_name(std::string_view name) {
    constexpr std::string_view kLocalhost = "localhost";
    if (ascii_iequals(name, kLocalhost)) return true;
    // "x.localhost" but not ".localhost"
    const std::size_t suffix = kLocalhost.size() + 1;
    // With "x.localhost" the size is 11 and suffix 10, so index 1 must hold the dot;
    // "notlocalhost" has a 't' at index 2 and fails.
    return name.size() > suffix && name[name.size() - suffix] == '.' &&
           ascii_iequals(name.substr(name.size() - kLocalhost.size()), kLocalhost);
}

bool is_loopback_parts(const HostParts& parts) {
    boost::system::error_code bad;
    if (parts.bracketed) {
        const auto v6 = boost::asio::ip::make_address_v6(std::string(parts.name), bad);
        return !bad && is_loopback_address(v6);
    }
    if (is_loopback_name(parts.name)) return true;
    // An ordinary name does not parse as an address: that sets `bad` instead of throwing, and
    // counts as not loopback.
    const auto v4 = boost::asio::ip::make_address_v4(std::string(parts.name), bad);
    return !bad && v4.is_loopback();
}

}  // namespace

HostRule::HostRule(std::vector<std::string> allowed_names)
    : loopback_only_(true), allowed_names_(std::move(allowed_names)) {}

HostRule HostRule::for_bound_address(const boost::asio::ip::address& bound, std::vector<std::string> allowed_names) {
    if (!is_loopback_address(bound)) return HostRule();
    return HostRule(std::move(allowed_names));
}

bool HostRule::allows(const Request& request) const {
    if (!loopback_only_) return true;
    return std::all_of(request.fields.begin(), request.fields.end(), [this](const HeaderField& field) {
        return !ascii_iequals(field.name, "host") || allows_host(field.value);
    });
}

bool HostRule::allows_host(std::string_view host) const {
    if (!loopback_only_) return true;
    const auto parts = split_host(host);
    if (!parts) return false;
    if (is_loopback_parts(*parts)) return true;
    // Brackets were stripped in split_host, so without this test "[example]" would match a
    // configured "example".
    return !parts->bracketed && std::any_of(allowed_names_.begin(), allowed_names_.end(),
                                            [&](const std::string& name) { return ascii_iequals(name, parts->name); });
}

Reply host_refused_reply() {
    return text_reply(403, "Forbidden: the Host header names neither this machine's loopback nor a name of "
                           "server.allowed-hosts");
}

}  // namespace vestibar
