// What a request is about (Intent), how sure a classifier is, and where it is answered (Route).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vestibar {

enum class Intent { SHELL, SIMPLE_CODE, DEBUG, ARCHITECTURE, EXPLORATION, REVIEW, META, VISION, UNKNOWN };

// "SIMPLE_CODE" and the other upper-case names.
std::string_view to_string(Intent intent);
// Full Unicode upper-casing, then an exact match; "SIMPLECODE" is the one alias; anything else is UNKNOWN.
Intent intent_from_str(std::string_view text);

struct IntentClassification {
    Intent intent = Intent::UNKNOWN;
    float confidence = 0.0f;
    std::string reasoning;
    std::optional<std::string> sub_intent;
    bool operator==(const IntentClassification&) const = default;
};

enum class Route { local_only, local_then_remote, remote_only, cached };

// How a classification came about: the local model's answer, or why the keywords answered instead.
enum class ClassificationOutcome {
    model,               // the local model's answer
    no_user_message,     // nothing to ask the model about
    timeout,             // the model took longer than its time limit
    unreachable,         // the request could not be sent
    model_error,         // an error status, or a reply that is not a chat completion
    bad_classification,  // a chat completion whose text is not a classification
};

// "no_user_message" and the other names, as the metrics label them.
std::string_view to_string(ClassificationOutcome outcome);

// What one classification cost and how it went, for the timings and the local model's health.
struct ClassificationReport {
    ClassificationOutcome outcome = ClassificationOutcome::no_user_message;
    std::chrono::steady_clock::duration elapsed{};     // the whole step, keywords included
    std::chrono::steady_clock::duration model_wait{};  // of which waiting on the local model
    // Why the model failed, without any of its reply (which may quote the conversation); empty after success.
    std::string model_error;
};

// "local_then_remote" and the other lower-case names.
std::string_view to_string(Route route);

}  // namespace vestibar

template <>
struct fmt::formatter<vestibar::Intent> : fmt::formatter<std::string_view> {
    auto format(vestibar::Intent i, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vestibar::to_string(i), ctx);
    }
};

template <>
struct fmt::formatter<vestibar::Route> : fmt::formatter<std::string_view> {
    auto format(vestibar::Route r, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vestibar::to_string(r), ctx);
    }
};
