#include "config/config.hpp"
#include "fuzz_targets.hpp"

// Any text either reads into a Config, which validation then judges, or is refused with a message.
int vestibar::fuzz::config_yaml(const std::uint8_t* data, std::size_t size) {
    const auto config = Config::from_yaml(as_text(data, size));
    if (!config.ok()) {
        require(!config.error().detail.empty(), "a refused document says why");
        return 0;
    }
    const auto invalid = Config::validate(config.value());
    if (invalid) require(!invalid->detail.empty(), "a failed check says why");
    return 0;
}
