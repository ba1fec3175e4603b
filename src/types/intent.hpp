// What a request is about (Intent), how sure a classifier is, and where it is answered (Route).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vestibar {

enum class Intent { SHELL, SIMPLE_CODE, DEBUG, ARCHITECTURE, EXPLORATION, REVIEW, META, VISION, UNKNOWN };

// "SIMPLE_CODE" and the other upper-case names.
std::string_view to_string(Intent intent);
// Full Unicode upper-casing, then an exact match; "SIMPLECODE" is the one alias; anything else is UNKNOWN.
Intent intent_from_str(std::string_view text);

struct IntentClassification {
    Intent intent = Intent::UNKNOWN;
    float confidence = 0.0f;
    std::string reasoning;
    std::optional<std::string> sub_intent;
    bool operator==(const IntentClassification&) const = default;
};

enum class Route { local_only, local_then_remote, remote_only, cached };

// "local_then_remote" and the other lower-case names.
std::string_view to_string(Route route);

}  // namespace vestibar

template <>
struct fmt::formatter<vestibar::Intent> : fmt::formatter<std::string_view> {
    auto format(vestibar::Intent i, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vestibar::to_string(i), ctx);
    }
};

template <>
struct fmt::formatter<vestibar::Route> : fmt::formatter<std::string_view> {
    auto format(vestibar::Route r, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vestibar::to_string(r), ctx);
    }
};
