// How a request to a relayed path is read: where on the upstream it goes, if its path can be passed on
// safely, and the model it is counted under. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace vestibar {

// What goes after the upstream's base URL for a request target under "/v1/": the path after "/v1" and
// the query as sent. Nothing when the path could reach past the relayed prefix or be read another way
// upstream: a "." or ".." segment (percent-encoded too), an empty segment, an encoded "/" or "\",
// a malformed percent sign, or a byte a path may not hold (RFC 3986); or a query with a byte outside
// visible ASCII or a "#".
std::optional<std::string> relayed_target(std::string_view target);
// The 400 for a target relayed_target refuses.
Error unsafe_target_error();

// The top-level "model" of a JSON object body, when it is a non-empty string, as it is counted
// (modified_model_name); else `fallback`.
std::string relayed_model(std::string_view body, std::string_view fallback);

}  // namespace vestibar
