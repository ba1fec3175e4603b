/*
 * Decides whether a web page may read the server's own pages. The constructor brings the
 * configured origins to one normal form, and admit() then weighs a request's Origin, Host and
 * Sec-Fetch-Site against them. Its result feeds the CORS fields of the reply head; a refusal has
 * its own 403 reply.
 */
#include "http/origin_rule.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace vestibar {
namespace {

// An origin as a browser writes it: in lower case, without the default port of its scheme.
std::string browser_form(std::string_view origin) {
    std::string out(origin.size(), '\0');
    std::transform(origin.begin(), origin.end(), out.begin(), ascii_lower);
    if (out.starts_with("http://") && out.ends_with(":80")) out.resize(out.size() - 3);
    if (out.starts_with("https://") && out.ends_with(":443")) out.resize(out.size() - 4);
    return out;
}

bool own_origin(std::string_view origin, std::optional<std::string_view> host) {
    return host && ascii_iequals(origin, browser_form("http://" + std::string(*host)));
}

}  // namespace

OriginRule::OriginRule(std::vector<std::string> allowed_origins) {
    for (const auto& origin : allowed_origins) allowed_.push_back(browser_form(origin));
}

bool OriginRule::listed(std::string_view origin) const {
    return std::any_of(allowed_.begin(), allowed_.end(),
                       [&](const std::string& allowed) { return ascii_iequals(allowed, origin); });
}

std::optional<Readers> OriginRule::admit(const Request& request) const {
    const auto origin = request.field("origin");
    // The view is the request's own Origin text, not the entry in allowed_, so it lasts only as
    // long as the request's head.
    if (origin && listed(*origin)) return Readers{Readers::Kind::listed, *origin};
    if (origin && !own_origin(*origin, request.field("host"))) return std::nullopt;
    const auto site = request.field("sec-fetch-site");
    if (site && ascii_iequals(*site, "cross-site")) return std::nullopt;
    return Readers{Readers::Kind::same_origin, {}};
}

Reply origin_refused_reply() {
    return error_reply(Error::text(Error::Kind::Forbidden,
                                   "a page of another origin may not read this server's own pages; "
                                   "server.allowed-origins lists the origins that may"));
}

}  // namespace vestibar
