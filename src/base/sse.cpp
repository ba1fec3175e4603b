/*
 * Strips the field name, colon and one blank without copying, so the result points into the
 * caller's buffer.
 */
#include "base/sse.hpp"

namespace vestibar {

std::optional<std::string_view> sse_data(std::string_view line) {
    constexpr std::string_view field = "data";
    if (!line.starts_with(field)) return std::nullopt;
    line.remove_prefix(field.size());
    if (line.empty()) return line;
    // Turns away longer names that begin alike, such as "database: x".
    if (line.front() != ':') return std::nullopt;
    line.remove_prefix(1);
    if (line.starts_with(' ')) line.remove_prefix(1);
    return line;
}

}  // namespace vestibar
