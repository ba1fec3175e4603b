/*
 * Checks how a classification and the routing settings lead to a route, and which log line
 * explains the choice. The explicit intent lists are consulted first, whatever the confidence;
 * next comes the confidence threshold, and after it a default route for each intent. Uncertain
 * results go to the remote unless a switch in the settings turns that off. Every row is checked
 * for both the route and its log line, since several rules end in the same route and only the text
 * shows which one applied.
 */
#include "intent/routing.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/logging.hpp"
#include "support/log_capture.hpp"

namespace vestibar {
namespace {

// One classification with the route and the full log message it must produce; the message also
// labels the row in failure output.
struct Case {
    Intent intent;
    float confidence;
    Route route;
    std::string log;
};

// The reasoning is a fixed "r" and sub_intent is left out, since the rows vary only intent and
// confidence.
IntentClassification classified(Intent intent, float confidence) { return {intent, confidence, "r", std::nullopt}; }

void expect_routes(const RoutingConfig& routing, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        // A new capture for each row, so the lines read below come from this one decision.
        logging::Capture cap;
        EXPECT_EQ(make_routing_decision(routing, classified(c.intent, c.confidence)), c.route);
        const auto lines = cap.lines();
        // Stops this helper at once when the count is wrong, because lines[0] would not exist if
        // nothing had been logged.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, spdlog::level::debug);
        EXPECT_EQ(lines[0].target, "vestibar::intent");
        EXPECT_EQ(lines[0].message, c.log);
    }
}

// Explicit entries ignore confidence: SHELL goes local even at 0.1. For the other intents the
// default threshold lies between the 0.75 that sends DEBUG to the fallback and the 0.8 that lets
// VISION through. NaN must count as low confidence; since every ordered comparison with NaN is
// false, a plain "less than threshold" test would let it pass as certain.
TEST(Routing, DefaultSettings) {
    expect_routes(RoutingConfig{}, {
        {Intent::SHELL, 0.1f, Route::local_only, "Routing: SHELL -> LOCAL_ONLY (explicit)"},
        {Intent::META, 0.9f, Route::local_only, "Routing: META -> LOCAL_ONLY (explicit)"},
        {Intent::EXPLORATION, 0.99f, Route::remote_only, "Routing: EXPLORATION -> REMOTE_ONLY (explicit)"},
        {Intent::ARCHITECTURE, 0.7f, Route::remote_only, "Routing: ARCHITECTURE -> REMOTE_ONLY (explicit)"},
        {Intent::VISION, 0.8f, Route::local_then_remote, "Routing: VISION -> LOCAL_THEN_REMOTE"},
        {Intent::DEBUG, 0.75f, Route::remote_only, "Routing: DEBUG (0.75) -> REMOTE_ONLY (low confidence fallback)"},
        {Intent::SIMPLE_CODE, 0.7f, Route::remote_only,
         "Routing: SIMPLE_CODE (0.7) -> REMOTE_ONLY (low confidence fallback)"},
        {Intent::REVIEW, 0.7f, Route::remote_only, "Routing: REVIEW (0.7) -> REMOTE_ONLY (low confidence fallback)"},
        {Intent::UNKNOWN, 0.3f, Route::remote_only,
         "Routing: UNKNOWN (0.3) -> REMOTE_ONLY (low confidence fallback)"},
        {Intent::UNKNOWN, 0.0f, Route::remote_only, "Routing: UNKNOWN (0) -> REMOTE_ONLY (low confidence fallback)"},
        {Intent::UNKNOWN, 0.9f, Route::remote_only, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
        {Intent::DEBUG, std::numeric_limits<float>::quiet_NaN(), Route::remote_only,
         "Routing: DEBUG (NaN) -> REMOTE_ONLY (low confidence fallback)"},
    });
}

TEST(Routing, CertainClassificationsByIntent) {
    RoutingConfig routing;
    // The default lists name SHELL, META, EXPLORATION and ARCHITECTURE, so they are emptied to let
    // those intents reach the rules by confidence and intent.
    routing.local_only_intents.clear();
    routing.remote_only_intents.clear();
    expect_routes(routing, {
        {Intent::SHELL, 0.9f, Route::local_only, "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
        {Intent::META, 0.8f, Route::local_only, "Routing: META -> LOCAL_ONLY (high confidence)"},
        {Intent::SIMPLE_CODE, 0.9f, Route::local_then_remote, "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
        {Intent::DEBUG, 0.9f, Route::local_then_remote, "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
        {Intent::REVIEW, 0.9f, Route::local_then_remote, "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
        {Intent::VISION, 0.9f, Route::local_then_remote, "Routing: VISION -> LOCAL_THEN_REMOTE"},
        {Intent::ARCHITECTURE, 0.9f, Route::remote_only, "Routing: ARCHITECTURE -> REMOTE_ONLY"},
        {Intent::EXPLORATION, 0.9f, Route::remote_only, "Routing: EXPLORATION -> REMOTE_ONLY"},
        {Intent::UNKNOWN, 0.9f, Route::remote_only, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
    });
}

TEST(Routing, UncertainStaysLocalFirstWhenTheSwitchIsOff) {
    RoutingConfig routing;
    // With the switch off, a low confidence and an UNKNOWN intent both lead to trying local first.
    // The explicit lists still come before it, so SHELL at 0.0 stays local only.
    routing.uncertain_fallback_to_remote = false;
    expect_routes(routing, {
        {Intent::SIMPLE_CODE, 0.5f, Route::local_then_remote,
         "Routing: SIMPLE_CODE (0.5) -> LOCAL_THEN_REMOTE (low confidence)"},
        {Intent::UNKNOWN, 0.9f, Route::local_then_remote, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE"},
        {Intent::SHELL, 0.0f, Route::local_only, "Routing: SHELL -> LOCAL_ONLY (explicit)"},
    });
}

TEST(Routing, ConfidenceIsPrintedAsTheShortestDecimal) {
    RoutingConfig routing;
    // Puts the threshold above every confidence in the table, so each row takes the low confidence
    // branch, where the number is printed.
    routing.confidence_threshold = 1e10f;
    // The number is printed with the fewest digits that read back as the same float, and without
    // an exponent. For example, 123456790.0f is stored as 123456792, as floats of that size are 8
    // apart, yet it prints as 123456790. Negative zero keeps its sign, and 1e-45f, the smallest
    // positive float, is written out to its 45th decimal place.
    expect_routes(routing, {
        {Intent::DEBUG, 1.0f, Route::remote_only, "Routing: DEBUG (1) -> REMOTE_ONLY (low confidence fallback)"},
        {Intent::DEBUG, 0.1f, Route::remote_only, "Routing: DEBUG (0.1) -> REMOTE_ONLY (low confidence fallback)"},
        {Intent::DEBUG, -2.0f, Route::remote_only, "Routing: DEBUG (-2) -> REMOTE_ONLY (low confidence fallback)"},
        {Intent::DEBUG, 1e-7f, Route::remote_only,
         "Routing: DEBUG (0.0000001) -> REMOTE_ONLY (low confidence fallback)"},
        {Intent::DEBUG, 123456790.0f, Route::remote_only,
         "Routing: DEBUG (123456790) -> REMOTE_ONLY (low confidence fallback)"},
        {Intent::DEBUG, -0.0f, Route::remote_only, "Routing: DEBUG (-0) -> REMOTE_ONLY (low confidence fallback)"},
        {Intent::DEBUG, 12.5f, Route::remote_only, "Routing: DEBUG (12.5) -> REMOTE_ONLY (low confidence fallback)"},
        {Intent::DEBUG, 1e-45f, Route::remote_only,
         "Routing: DEBUG (0.000000000000000000000000000000000000000000001) -> REMOTE_ONLY (low confidence fallback)"},
        {Intent::DEBUG, -std::numeric_limits<float>::infinity(), Route::remote_only,
         "Routing: DEBUG (-inf) -> REMOTE_ONLY (low confidence fallback)"},
    });
}

TEST(Routing, ListEntriesMatchIgnoringAsciiCaseOnly) {
    RoutingConfig routing;
    // META stands in both lists to show that the local list is consulted first. "SIMPLECODE" lacks
    // the underscore and " DEBUG" has a leading blank, so neither matches, and those two intents
    // fall through to the rules for high confidence. An entry that names no intent is ignored.
    routing.local_only_intents = {"shell", "SIMPLECODE", " DEBUG", "ReViEw", "META"};
    routing.remote_only_intents = {"META", "vision", "NOT_AN_INTENT"};
    expect_routes(routing, {
        {Intent::SHELL, 0.0f, Route::local_only, "Routing: SHELL -> LOCAL_ONLY (explicit)"},
        {Intent::REVIEW, 0.0f, Route::local_only, "Routing: REVIEW -> LOCAL_ONLY (explicit)"},
        {Intent::META, 0.0f, Route::local_only, "Routing: META -> LOCAL_ONLY (explicit)"},
        {Intent::VISION, 0.0f, Route::remote_only, "Routing: VISION -> REMOTE_ONLY (explicit)"},
        {Intent::SIMPLE_CODE, 0.9f, Route::local_then_remote, "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
        {Intent::DEBUG, 0.9f, Route::local_then_remote, "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
    });
    // Only A-Z fold: the Kelvin sign is not "K", and a dotless capital is not "I".
    routing.local_only_intents = {"\u212AETA", "V\u0130SION"};
    // Without this, the "vision" entry set above would still send VISION to the remote as an
    // explicit choice.
    routing.remote_only_intents.clear();
    expect_routes(routing, {
        {Intent::VISION, 0.9f, Route::local_then_remote, "Routing: VISION -> LOCAL_THEN_REMOTE"},
    });
}

}  // namespace
}  // namespace vestibar
