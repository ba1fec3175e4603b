/*
 * Turns a URL into the parts a request needs and words the failures that name it. cached_target
 * wraps parse_target so that repeated requests to one URL skip the parsing. A request may bring
 * its own path and query in extra; origin_target joins them to the URL's, while the failure texts
 * show the joined path without queries.
 */
#include "upstream/target.hpp"

#include <utility>
#include <vector>

#include <boost/beast/core/error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace vestibar::upstream {
namespace {

// The URL for error texts: the request's path after the URL's, without either query.
std::string display_url(const Target& t, std::string_view extra) {
    // With no '?' in extra, find returns npos and substr keeps all of it.
    return t.display + std::string(extra.substr(0, extra.find('?')));
}

std::string describe(const boost::system::error_code& ec) {
    if (ec == boost::beast::error::timeout) return "operation timed out";
    return ec.message();
}

}  // namespace

Result<Target, std::string> parse_target(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return fail(fmt::format("invalid URL: {}", parsed.error().message()));
    const auto& u = *parsed;
    Target t;
    const auto scheme = u.scheme();
    if (scheme == "https") t.tls = true;
    else if (scheme != "http") return fail(fmt::format("URL scheme is not allowed: {}", scheme));
    if (!u.has_authority() || u.encoded_host().empty()) return fail(std::string("URL has no host"));
    t.host = u.host_address();
    if (u.host_type() == boost::urls::host_type::ipv6) t.host = std::string(u.host_address());
    // The port is filled in even when the URL omits it, so an https URL without a port and one
    // with an explicit 443 on the same host get the same key, which is what the idle pool matches
    // on.
    t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
    const std::string host_text(u.encoded_host_and_port());
    t.host_header = host_text;
    t.path = std::string(u.encoded_path());
    // An empty query is not the same as none: a URL ending in "/v1?" keeps its '?' in
    // origin_target, one ending in "/v1" gets none.
    if (u.has_query()) t.query = std::string(u.encoded_query());
    t.key = fmt::format("{}://{}:{}", scheme, t.host, t.port);
    t.display = fmt::format("{}://{}{}", scheme, host_text, u.encoded_path());
    // This has to follow the path and query assignments, which it reads.
    t.origin = origin_target(t, "");
    return t;
}

Result<std::shared_ptr<const Target>, std::string> cached_target(const std::string& url) {
    // One cache per thread, so lookups need no lock. Only URLs that parse are stored; a bad one is
    // parsed again on each call.
    thread_local std::vector<std::pair<std::string, std::shared_ptr<const Target>>> cache;
    for (const auto& [known, target] : cache)
        if (known == url) return target;
    auto parsed = parse_target(url);
    if (!parsed) return fail("builder error: " + parsed.error());
    // The earliest insertion goes, as hits do not change the order. Callers holding its shared_ptr
    // keep the evicted target alive.
    if (cache.size() >= 8) cache.erase(cache.begin());
    cache.emplace_back(url, std::make_shared<const Target>(std::move(*parsed)));
    return cache.back().second;
}

std::string origin_target(const Target& t, std::string_view extra) {
    const std::size_t mark = extra.find('?');
    std::string out = t.path;
    out.append(extra.substr(0, mark));
    if (out.empty()) out = "/";
    const bool extra_query = mark != std::string_view::npos;
    if (t.query || extra_query) out.push_back('?');
    if (t.query) out.append(*t.query);
    // Path "/v1", query "a=1" and extra "/chat?b=2" give "/v1/chat?a=1&b=2". The '&' needs text on
    // both sides, so extra "/chat?" gives "/v1/chat?a=1" with nothing trailing.
    if (t.query && extra_query && !t.query->empty() && mark + 1 < extra.size()) out.push_back('&');
    if (extra_query) out.append(extra.substr(mark + 1));
    return out;
}

Failure send_failure(const Target& t, std::string_view extra, const boost::system::error_code& ec) {
    return Failure{Failure::Stage::Send, ec == boost::beast::error::timeout,
                   fmt::format("error sending request for url ({}): {}", display_url(t, extra), describe(ec))};
}

Failure body_failure(const Target& t, std::string_view extra, const boost::system::error_code& ec) {
    return Failure{Failure::Stage::Body, ec == boost::beast::error::timeout,
                   fmt::format("error decoding response body from url ({}): {}", display_url(t, extra), describe(ec))};
}

}  // namespace vestibar::upstream
