// The route table: which endpoint serves a request path, and which paths are the server's own pages (see
// OriginRule). Filled once at start-up, read-only after.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/endpoint.hpp"

namespace vestibar {

class RouteTable {
public:
    // Serves exactly `path` (the query is not part of it).
    void add(std::string path, std::shared_ptr<const Endpoint> endpoint);
    // Serves `prefix` and every path that continues it after a "/". A path added with add() is never
    // taken by a prefix, and of two prefixes that match, the longer serves.
    void add_prefix(std::string prefix, std::shared_ptr<const Endpoint> endpoint);
    // The endpoint for a request target, or null (404).
    const Endpoint* find(std::string_view target) const;

    // Marks `prefix`, and every path that continues it after a "/", as the server's own pages, whether an
    // endpoint serves the path or not.
    void add_own_pages(std::string prefix);
    // Whether the path of a request target is one of them.
    bool own_page(std::string_view target) const;

private:
    using Entry = std::pair<std::string, std::shared_ptr<const Endpoint>>;
    std::vector<Entry> exact_;
    std::vector<Entry> prefixes_;
    std::vector<std::string> own_pages_;
};

}  // namespace vestibar
