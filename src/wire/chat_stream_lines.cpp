/*
 * Strips "data:" and at most one space after it from a stream line; any other line yields nothing.
 */
#include "wire/chat_stream_lines.hpp"

namespace vestibar {

std::optional<std::string_view> data_payload(std::string_view line) {
    constexpr std::string_view prefix = "data:";
    if (!line.starts_with(prefix)) return std::nullopt;
    line.remove_prefix(prefix.size());
    if (line.starts_with(' ')) line.remove_prefix(1);
    return line;
}

}  // namespace vestibar
