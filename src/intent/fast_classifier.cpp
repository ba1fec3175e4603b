#include "intent/fast_classifier.hpp"

#include <initializer_list>
#include <string_view>

#include "intent/last_user_message.hpp"

namespace vestibar {
namespace {

struct KeywordGroup {
    Intent intent;
    float confidence;
    std::string_view reasoning;
    std::initializer_list<std::string_view> keywords;
};

// Order matters: the first group with any keyword present wins. Trailing blanks are part of the keywords.
const KeywordGroup kGroups[] = {
    {Intent::SHELL, 0.8f, "Matched shell-related keywords",
     {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many", "search for",
      "look for", "run ", "execute ", "build", "compile", "test"}},
    {Intent::META, 0.9f, "Matched meta-question keywords",
     {"who are you", "what are you", "about you", "your name", "your capabilities", "limitations"}},
    {Intent::SIMPLE_CODE, 0.7f, "Matched simple code keywords",
     {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ", "one-liner",
      "shorten", "simplify"}},
    {Intent::DEBUG, 0.75f, "Matched debug/error keywords",
     {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it", "debug"}},
    {Intent::VISION, 0.8f, "Matched vision-related keywords",
     {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the"}},
    {Intent::REVIEW, 0.7f, "Matched review/analysis keywords",
     {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
    {Intent::ARCHITECTURE, 0.7f, "Matched architecture/design keywords",
     {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature", "implement",
      "plan "}},
    {Intent::EXPLORATION, 0.7f, "Matched exploration/understanding keywords",
     {"how does", "how does this work", "where is", "find where", "understand", "explain", "document",
      "show me the"}},
};

IntentClassification unknown(std::string_view reasoning) {
    return {Intent::UNKNOWN, 0.3f, std::string(reasoning), std::nullopt};
}

}  // namespace

IntentClassification FastClassifier::classify_fast(const std::vector<ChatMessage>& messages) {
    const ChatMessage* message = find_last_user_message(messages);
    if (!message || has_empty_content(*message)) return unknown("No user message found");

    const std::string lowered = lowered_text_content(*message->content);
    const std::string_view text = lowered;
    for (const auto& group : kGroups)
        for (std::string_view keyword : group.keywords)
            if (text.find(keyword) != std::string_view::npos)
                return {group.intent, group.confidence, std::string(group.reasoning), std::nullopt};
    return unknown("No patterns matched, using default");
}

}  // namespace vestibar
