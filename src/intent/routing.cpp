/*
 * Chooses a route for a classified request. The explicit intent lists are tried first, then the
 * confidence is compared with the threshold: a confident result is routed by its intent, an
 * uncertain one by the fallback flag alone. The remaining helpers match list entries and write the
 * confidence for the log.
 */
#include "intent/routing.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "log/logging.hpp"

namespace vestibar {
namespace {

// Entries are compared as written: no trimming and no aliases.
bool listed(const std::vector<std::string>& entries, Intent intent) {
    const std::string_view name = to_string(intent);
    return std::any_of(entries.begin(), entries.end(),
                       [&](const std::string& entry) { return ascii_iequals(entry, name); });
}

// The shortest digits that read back as the same float, written out without an exponent and without
// ".0" when whole: 0.75, 0.3, 1, 123456790 (zeros after the significant digits, not the exact value).
std::string format_confidence(float f) {
    // NaN and the infinities are printed without an exponent, which the code below relies on
    // finding, so they are answered first.
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
    // The shortest form of a float has at most nine digits, so with sign, point and exponent it
    // takes 15 characters and always fits.
    char buf[32];
    const auto result = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));  // "-1.2345679e+08"
    const auto e = sci.find('e');
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so only the plus is skipped: "e+08" gives 8
    // and "e-01" gives -1.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

    std::string_view mantissa = sci.substr(0, e);
    std::string out;
    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;

    // With 0.05, written 5e-02, point is -1, so one zero goes between "0." and the digit 5.
    const int point = exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        // 1.2345679e+08 has 8 digits and point 9, so one zero is added: 123456790. Zero itself has
        // one digit and point 1, and prints as "0".
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
    } else {
        // 12.5 is 1.25e+01: the digits 125 are split after point 2, into "12" and "5".
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

// The route by intent once the confidence has met the threshold. `unknown_to_remote` affects
// UNKNOWN alone.
Route certain_route(Intent intent, bool unknown_to_remote) {
    auto& log = logging::intent();
    switch (intent) {
        case Intent::SHELL:
        case Intent::META:
            log.debug("Routing: {} -> LOCAL_ONLY (high confidence)", intent);
            return Route::local_only;
        case Intent::SIMPLE_CODE:
        case Intent::DEBUG:
        case Intent::REVIEW:
        case Intent::VISION:
            log.debug("Routing: {} -> LOCAL_THEN_REMOTE", intent);
            return Route::local_then_remote;
        case Intent::ARCHITECTURE:
        case Intent::EXPLORATION:
            log.debug("Routing: {} -> REMOTE_ONLY", intent);
            return Route::remote_only;
        case Intent::UNKNOWN:
            if (unknown_to_remote) {
                log.debug("Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)");
                return Route::remote_only;
            }
            log.debug("Routing: UNKNOWN -> LOCAL_THEN_REMOTE");
            return Route::local_then_remote;
    }
    // Reached only by a value that none of the cases names.
    return Route::remote_only;
}

}  // namespace

Route make_routing_decision(const RoutingConfig& routing, const IntentClassification& classification) {
    auto& log = logging::intent();
    const Intent intent = classification.intent;

    // The local list is checked first, so an intent in both lists stays local. A listed intent is
    // routed this way even at confidence 0.
    if (listed(routing.local_only_intents, intent)) {
        log.debug("Routing: {} -> LOCAL_ONLY (explicit)", intent);
        return Route::local_only;
    }
    if (listed(routing.remote_only_intents, intent)) {
        log.debug("Routing: {} -> REMOTE_ONLY (explicit)", intent);
        return Route::remote_only;
    }

    // Written as "at least" so that NaN counts as uncertain.
    if (classification.confidence >= routing.confidence_threshold)
        return certain_route(intent, routing.uncertain_fallback_to_remote);

    const std::string confidence = format_confidence(classification.confidence);
    // The same flag that decides a confident UNKNOWN decides here for whatever intent was
    // uncertain.
    if (routing.uncertain_fallback_to_remote) {
        log.debug("Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)", intent, confidence);
        return Route::remote_only;
    }
    log.debug("Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", intent, confidence);
    return Route::local_then_remote;
}

}  // namespace vestibar
