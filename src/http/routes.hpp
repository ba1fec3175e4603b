// The route table: which endpoint serves a request path. Filled once at start-up, read-only after.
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
    // The endpoint for a request target, or null (404).
    const Endpoint* find(std::string_view target) const;

private:
    std::vector<std::pair<std::string, std::shared_ptr<const Endpoint>>> exact_;
};

}  // namespace vestibar
