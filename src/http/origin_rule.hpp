// Which web pages may read the server's own pages (the figures, the ledger, the dashboard): the page of the
// server's own origin, and the origins the configuration lists. A browser names the page's origin in
// `Origin` on every cross-origin fetch and on same-origin ones other than GET and HEAD, and marks what a
// page of another site set off without one (a link, an image, a script, a form) `Sec-Fetch-Site:
// cross-site`. Clients that are no browser send neither and are answered.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/endpoint.hpp"
#include "http/reply.hpp"

namespace vestibar {

class OriginRule {
public:
    // Lists no origin: only the server's own origin is answered.
    OriginRule() = default;
    // `allowed_origins`: "scheme://host" or "scheme://host:port", as the configuration checks them.
    explicit OriginRule(std::vector<std::string> allowed_origins);

    // For a request to one of the server's own pages: nothing when it is refused; else the pages that may
    // read the reply. Its own origin is "http://" and the request's Host; another port is another origin.
    // A listed origin is answered whatever Sec-Fetch-Site says, as it is mostly another site.
    std::optional<Readers> admit(const Request& request) const;

private:
    bool listed(std::string_view origin) const;

    std::vector<std::string> allowed_;  // lower case, without a default port, as browsers send an origin
};

// 403 for a page the rule refuses; it carries nothing from any endpoint.
Reply origin_refused_reply();

}  // namespace vestibar
