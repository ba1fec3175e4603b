#include "fuzz_targets.hpp"
#include "log/log_filter.hpp"

// Directive text from the environment or the configuration; a filter that parses answers any target.
int vestibar::fuzz::log_filter(const std::uint8_t* data, std::size_t size) {
    const auto text = as_text(data, size);
    const auto filter = logging::LogFilter::parse(text);
    if (!filter) return 0;
    const std::string_view targets[] = {"vestibar", "vestibar::server", "vestibar::server::x", "", ":", text};
    for (const auto target : targets)
        require(filter->level_for(target) <= spdlog::level::off, "a level for every target");
    return 0;
}
