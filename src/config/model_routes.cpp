// A pattern's `*`s split it into a head, middle segments and a tail. The head and the tail must begin and end
// the name; each middle segment is then found once, left to right, in what lies between, and the leftmost
// place is always the right one to take. No backtracking and no recursion: the time is bounded by the name's
// length times the pattern's, whatever the name a client sends.
#include "config/config.hpp"

namespace vestibar {
namespace {

bool pattern_matches(std::string_view pattern, std::string_view name) {
    const std::size_t first_star = pattern.find('*');
    if (first_star == std::string_view::npos) return pattern == name;
    const std::size_t last_star = pattern.rfind('*');
    const std::string_view head = pattern.substr(0, first_star);
    const std::string_view tail = pattern.substr(last_star + 1);
    if (name.size() < head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return false;
    std::string_view between = name.substr(head.size(), name.size() - head.size() - tail.size());
    std::string_view middle = pattern.substr(first_star + 1, last_star - first_star);  // ends with the last star
    for (std::size_t star; (star = middle.find('*')) != std::string_view::npos; middle.remove_prefix(star + 1)) {
        const std::string_view segment = middle.substr(0, star);
        const std::size_t at = between.find(segment);
        if (at == std::string_view::npos) return false;
        between.remove_prefix(at + segment.size());
    }
    return true;
}

}  // namespace

std::optional<ModelRouteTarget> route_for_model(const std::vector<ModelRoute>& routes, std::string_view model) {
    for (const auto& route : routes)
        if (pattern_matches(route.model, model)) return route.route;
    return std::nullopt;
}

}  // namespace vestibar
