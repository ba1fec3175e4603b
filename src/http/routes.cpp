#include "http/routes.hpp"

namespace vestibar {

void RouteTable::add(std::string path, std::shared_ptr<const Endpoint> endpoint) {
    exact_.emplace_back(std::move(path), std::move(endpoint));
}

void RouteTable::add_prefix(std::string prefix, std::shared_ptr<const Endpoint> endpoint) {
    prefixes_.emplace_back(std::move(prefix), std::move(endpoint));
}

const Endpoint* RouteTable::find(std::string_view target) const {
    const auto path = target.substr(0, target.find('?'));
    for (const auto& [known, endpoint] : exact_)
        if (known == path) return endpoint.get();
    const Entry* longest = nullptr;
    for (const auto& entry : prefixes_) {
        const std::string_view prefix = entry.first;
        const bool covers = path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
        if (covers && (!longest || prefix.size() > longest->first.size())) longest = &entry;
    }
    return longest ? longest->second.get() : nullptr;
}

}  // namespace vestibar
