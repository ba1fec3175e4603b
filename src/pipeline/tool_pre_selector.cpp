/*
 * Maps a classification and the last user message to at most two fixed commands. The setting and
 * the intent gate the work first, and only then is the message text searched for keywords. No part
 * of the user's text enters a command; it only selects among the constants here.
 */
#include "pipeline/tool_pre_selector.hpp"

#include <initializer_list>
#include <string_view>

#include "intent/last_user_message.hpp"

namespace vestibar {
namespace {

constexpr float kSimpleCodeConfidence = 0.8f;

bool has(std::string_view text, std::string_view keyword) { return text.find(keyword) != std::string_view::npos; }

bool has_any(std::string_view text, std::initializer_list<std::string_view> keywords) {
    for (std::string_view keyword : keywords)
        if (has(text, keyword)) return true;
    return false;
}

}  // namespace

std::vector<LocalCommand> ToolPreSelector::select(const IntentClassification& classification,
                                                  const std::vector<ChatMessage>& messages) const {
    if (!config_.enabled) return {};
    const bool wanted = classification.intent == Intent::SHELL ||
                        (classification.intent == Intent::SIMPLE_CODE &&
                         classification.confidence > kSimpleCodeConfidence);
    return wanted ? extract_commands(messages) : std::vector<LocalCommand>{};
}

std::vector<LocalCommand> ToolPreSelector::extract_commands(const std::vector<ChatMessage>& messages) const {
    const ChatMessage* message = find_last_user_message(messages);
    // A conversation with no user message, or one whose message has no content, yields no
    // commands.
    if (!message || !message->content) return {};
    const std::string lowered = lowered_text_content(*message->content);
    // A view into the string above, which must stay alive and unchanged while the tests run.
    const std::string_view text = lowered;

    std::vector<LocalCommand> commands;
    // At most one listing is added, and "src" wins: "show src and tests" lists only src. Matching
    // ignores word boundaries, so "show the latest" also selects tests.
    if (has_any(text, {"list", "show", "what's in"})) {
        // The keyword is the singular, the directory the plural.
        if (has(text, "src")) commands.push_back({"ls", {"-la", "src"}});
        else if (has(text, "test")) commands.push_back({"ls", {"-la", "tests"}});
    }
    // Independent of the listing: "list src and count the files" gives both commands, listing
    // first.
    if (has_any(text, {"count", "how many"}) && has(text, "file")) commands.push_back({"find", {".", "-type", "f"}});
    return commands;
}

}  // namespace vestibar
