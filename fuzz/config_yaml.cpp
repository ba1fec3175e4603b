#include <string>

#include "config/config.hpp"
#include "fuzz_targets.hpp"

// Any text either reads into a Config, which validation then judges, or is refused with a message. A model
// route's pattern matches its own text, and that text with its stars taken out.
int vestibar::fuzz::config_yaml(const std::uint8_t* data, std::size_t size) {
    const auto config = Config::from_yaml(as_text(data, size));
    if (!config.ok()) {
        require(!config.error().detail.empty(), "a refused document says why");
        return 0;
    }
    const auto invalid = Config::validate(config.value());
    if (invalid) require(!invalid->detail.empty(), "a failed check says why");
    for (const auto& route : config.value().routing.model_routes) {
        std::string starless = route.model;
        std::erase(starless, '*');
        require(route_for_model({route}, route.model) && route_for_model({route}, starless),
                "a pattern matches itself, and itself without stars");
    }
    return 0;
}
