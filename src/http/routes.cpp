/*
 * Looks up request targets by path in plain lists, scanned in the order they were filled. Exact
 * paths are tried before prefixes, and own pages are kept in a separate list that find() does not
 * consult.
 */
#include "http/routes.hpp"

namespace vestibar {
namespace {

// Without a "?" find gives npos, and substr then keeps the whole target.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// `prefix` itself, or a path that continues it after a "/".
bool covers(std::string_view prefix, std::string_view path) {
    // "/api" covers "/api" and "/api/x" but not "/apix". The size test comes first, so the index
    // stays within the path.
    return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace

void RouteTable::add(std::string path, std::shared_ptr<const Endpoint> endpoint) {
    exact_.emplace_back(std::move(path), std::move(endpoint));
}

void RouteTable::add_prefix(std::string prefix, std::shared_ptr<const Endpoint> endpoint) {
    prefixes_.emplace_back(std::move(prefix), std::move(endpoint));
}

const Endpoint* RouteTable::find(std::string_view target) const {
    const auto path = path_of(target);
    for (const auto& [known, endpoint] : exact_)
        if (known == path) return endpoint.get();
    const Entry* longest = nullptr;
    // Of equal prefixes the one added first stays, since only a longer one replaces it.
    for (const auto& entry : prefixes_)
        if (covers(entry.first, path) && (!longest || entry.first.size() > longest->first.size())) longest = &entry;
    return longest ? longest->second.get() : nullptr;
}

void RouteTable::add_own_pages(std::string prefix) { own_pages_.push_back(std::move(prefix)); }

bool RouteTable::own_page(std::string_view target) const {
    const auto path = path_of(target);
    for (const auto& prefix : own_pages_)
        if (covers(prefix, path)) return true;
    return false;
}

}  // namespace vestibar
