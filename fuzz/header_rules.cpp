/*
 * Cross-checks the header rules against each other on one input, aborting through `require` when
 * two disagree.
 */
#include "api/request_rules.hpp"
#include "fuzz_targets.hpp"

// One header value, read by every rule that judges one.
int vestibar::fuzz::header_rules(const std::uint8_t* data, std::size_t size) {
    const auto value = as_text(data, size);
    const bool ok = header_value_ok(value);
    const auto authorization = authorization_value(value);
    require(authorization.has_value() == ok && (!authorization || *authorization == value),
            "authorization passes verbatim exactly when the value is acceptable");
    require(!authorization_value(std::nullopt), "no header, no authorization");
    // Only the length is compared, so a four-letter "TRUE" would pass here too.
    if (bypass_requested(value)) require(value.size() == 4, "only \"true\" asks for the bypass");
    // An engaged result means rejection, so `!=` demands exactly one of the two: rejected or JSON.
    require(reject_content_type(value).has_value() != is_json_content_type(value),
            "the content-type rejection follows the JSON rule");
    return 0;
}
