#include "http/routes.hpp"

namespace vestibar {

void RouteTable::add(std::string path, std::shared_ptr<const Endpoint> endpoint) {
    exact_.emplace_back(std::move(path), std::move(endpoint));
}

const Endpoint* RouteTable::find(std::string_view target) const {
    const auto path = target.substr(0, target.find('?'));
    for (const auto& [known, endpoint] : exact_)
        if (known == path) return endpoint.get();
    return nullptr;
}

}  // namespace vestibar
