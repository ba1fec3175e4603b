// The log filter: which targets are shown at which level, from directive text such as
// "info", "vestibar=trace,info" or "vestibar::server=debug".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace vestibar::logging {

class LogFilter {
public:
    // Comma-separated directives: a level name (applies to every target), a bare target (shown at
    // every level) or target=level. Level names are case-insensitive. nullopt when the text does not
    // parse; the caller then uses "info".
    static std::optional<LogFilter> parse(std::string_view text);

    // The lowest level shown for a target. The directive with the longest target that equals it or is
    // an ancestor of it ("vestibar" covers "vestibar::server") decides; without one, the bare level,
    // and off when no bare level was given.
    spdlog::level::level_enum level_for(std::string_view target) const;

private:
    struct Directive {
        std::string target;
        spdlog::level::level_enum level;
    };
    std::optional<spdlog::level::level_enum> default_level_;
    std::vector<Directive> directives_;
};

}  // namespace vestibar::logging
