/*
 * Renders a configuration error either as a sentence for people or as a variant name with its
 * detail quoted and escaped.
 */
#include "config/config_error.hpp"

#include <fmt/format.h>

#include "base/quote.hpp"

namespace vestibar {

std::string ConfigError::display() const {
    switch (kind) {
        case Kind::FileRead: return "Failed to read configuration file: " + detail;
        case Kind::Parse: return "Failed to parse configuration: " + detail;
        case Kind::NotFound: return "Configuration file not found: " + detail;
        case Kind::Validation: return "Invalid configuration: " + detail;
    }
    return detail;
}

std::string ConfigError::debug() const {
    // Indexed by the numeric value of Kind, so the names must stay in the order of the
    // enumerators.
    static constexpr std::string_view names[] = {"FileRead", "Parse", "NotFound", "Validation"};
    return fmt::format("{}({})", names[static_cast<int>(kind)], debug_quote(detail));
}

}  // namespace vestibar
