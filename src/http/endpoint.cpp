/*
 * Looks up a header field by linear scan in received order, so later duplicates are ignored.
 */
#include "http/endpoint.hpp"

#include "base/ascii.hpp"

namespace vestibar {

std::optional<std::string_view> Request::field(std::string_view name) const {
    for (const auto& f : fields)
        if (ascii_iequals(f.name, name)) return f.value;
    return std::nullopt;
}

}  // namespace vestibar
