/*
 * Turns the enums into their fixed names through arrays indexed by the enum's value, and reads an
 * intent back from text through a table of upper-case names. The arrays rely on the declaration
 * order in the header: a value added or moved there needs its name at the same place here, or the
 * lookup gives a wrong name or reads past the end.
 */
#include "types/intent.hpp"

#include <array>
#include <utility>

#include "types/unicode.hpp"

namespace vestibar {

std::string_view to_string(Intent intent) {
    static constexpr std::string_view names[] = {"SHELL",       "SIMPLE_CODE", "DEBUG", "ARCHITECTURE", "EXPLORATION",
                                                 "REVIEW",      "META",        "VISION", "UNKNOWN"};
    return names[static_cast<int>(intent)];
}

Intent intent_from_str(std::string_view text) {
    // UNKNOWN has no row, since text that matches nothing ends there anyway.
    static constexpr std::array<std::pair<std::string_view, Intent>, 9> table{{
        {"SHELL", Intent::SHELL},
        {"SIMPLE_CODE", Intent::SIMPLE_CODE},
        {"SIMPLECODE", Intent::SIMPLE_CODE},
        {"DEBUG", Intent::DEBUG},
        {"ARCHITECTURE", Intent::ARCHITECTURE},
        {"EXPLORATION", Intent::EXPLORATION},
        {"REVIEW", Intent::REVIEW},
        {"META", Intent::META},
        {"VISION", Intent::VISION},
    }};
    // No name is longer than 12 bytes; a long text cannot match, so skip mapping it.
    if (text.size() > 64) return Intent::UNKNOWN;
    // Upper-casing first makes "debug" and "Debug" both match DEBUG; blanks are not trimmed.
    const std::string upper = unicode::to_upper(text);
    for (const auto& [name, intent] : table)
        if (upper == name) return intent;
    return Intent::UNKNOWN;
}

std::string_view to_string(Route route) {
    static constexpr std::string_view names[] = {"local_only", "local_then_remote", "remote_only", "cached"};
    return names[static_cast<int>(route)];
}

std::string_view to_string(ClassificationOutcome outcome) {
    static constexpr std::string_view names[] = {"model",       "no_user_message", "timeout",
                                                 "unreachable", "model_error",     "bad_classification"};
    return names[static_cast<int>(outcome)];
}

}  // namespace vestibar
