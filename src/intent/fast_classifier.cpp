#include "intent/fast_classifier.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <vector>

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

constexpr std::size_t kGroupCount = std::size(kGroups);

// All keywords in one table, so that one pass over the text finds the first group with a keyword
// present (looking for each keyword in turn read a long message seventy times). A position is only
// compared with the keywords that start with its first byte, and only when its first two bytes begin
// some keyword; a keyword's first four bytes are compared as one word. Every keyword is at least
// three bytes long.
class KeywordIndex {
public:
    KeywordIndex() {
        for (std::size_t g = 0; g < kGroupCount; ++g) {
            for (std::string_view text : kGroups[g].keywords) {
                Keyword k{text, g, 0, 0};
                const std::size_t head = std::min<std::size_t>(text.size(), 4);
                std::memcpy(&k.head, text.data(), head);
                std::memset(&k.head_mask, 0xFF, head);
                by_first_[static_cast<unsigned char>(text[0])].push_back(k);
                pairs_[pair(text.data())] = true;
            }
        }
    }

    // Index into kGroups of the first group with a keyword in `text`; kGroupCount when none.
    std::size_t first_group(std::string text) const {
        const std::size_t n = text.size();
        text.append(3, '\0');  // four bytes can be read at every position; no keyword holds a NUL
        const char* p = text.data();
        std::size_t best = kGroupCount;
        for (std::size_t i = 0; i + 2 < n; ++i) {
            if (!pairs_[pair(p + i)]) continue;
            std::uint32_t word;
            std::memcpy(&word, p + i, 4);
            // Keywords are listed in group order, so the first that matches is the best at `i`.
            for (const Keyword& k : by_first_[static_cast<unsigned char>(p[i])]) {
                if (k.group >= best) break;
                if ((word & k.head_mask) != k.head) continue;
                const std::size_t size = k.text.size();
                if (size > 4 && (n - i < size || std::memcmp(p + i + 4, k.text.data() + 4, size - 4) != 0)) continue;
                best = k.group;
                if (best == 0) return 0;
                break;
            }
        }
        return best;
    }

private:
    struct Keyword {
        std::string_view text;
        std::size_t group;
        std::uint32_t head;       // the first four bytes (fewer for a shorter keyword)
        std::uint32_t head_mask;  // which bytes of `head` count
    };

    static std::size_t pair(const char* p) {
        return static_cast<unsigned char>(p[0]) | static_cast<std::size_t>(static_cast<unsigned char>(p[1])) << 8;
    }

    std::array<std::vector<Keyword>, 256> by_first_;
    std::bitset<65536> pairs_;
};

IntentClassification unknown(std::string_view reasoning) {
    return {Intent::UNKNOWN, 0.3f, std::string(reasoning), std::nullopt};
}

}  // namespace

IntentClassification FastClassifier::classify_fast(const std::vector<ChatMessage>& messages) {
    const ChatMessage* message = find_last_user_message(messages);
    if (!message || has_empty_content(*message)) return unknown("No user message found");

    static const KeywordIndex index;
    const std::size_t g = index.first_group(lowered_text_content(*message->content));
    if (g == kGroupCount) return unknown("No patterns matched, using default");
    const KeywordGroup& group = kGroups[g];
    return {group.intent, group.confidence, std::string(group.reasoning), std::nullopt};
}

}  // namespace vestibar
