/*
 * Both public functions run through one byte-wise escaper and differ only in whether double quotes
 * are escaped and added around the text.
 */
#include "base/quote.hpp"

#include <fmt/format.h>

namespace vestibar {
namespace {

void append_escaped(std::string& out, std::string_view s, bool quotes) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += quotes ? "\\\"" : "\""; break;
            // Doubled in both modes, so a backslash followed by n in the text stays distinct from
            // an escaped line feed.
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));  // C1 controls
                    // The second byte is already in the escape; without this step it would be
                    // copied out again.
                    ++i;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

}  // namespace

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    out.reserve(s.size() + 2);
    append_escaped(out, s, true);
    out += '"';
    return out;
}

std::string escape_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_escaped(out, s, false);
    return out;
}

}  // namespace vestibar
