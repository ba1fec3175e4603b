/*
 * Picks the message that classification works on and gives its text in the form the keyword search
 * expects.
 */
#include "intent/last_user_message.hpp"

#include <algorithm>

#include "types/unicode.hpp"

namespace vestibar {

const ChatMessage* find_last_user_message(const std::vector<ChatMessage>& messages) {
    // Searches from the end. The pointer returned refers into `messages` and is valid only while
    // that vector is unchanged.
    auto it = std::find_if(messages.rbegin(), messages.rend(),
                           [](const ChatMessage& m) { return m.role == MessageRole::user; });
    return it == messages.rend() ? nullptr : &*it;
}

bool has_empty_content(const ChatMessage& message) {
    if (!message.content) return true;
    const MessageContent& content = *message.content;
    return content.is_text() ? content.text().empty() : content.parts().empty();
}

std::string lowered_text_content(const MessageContent& content) {
    if (content.is_text()) return unicode::to_lower(content.text());
    std::string out;
    // A flag rather than a test for empty `out`: the parts "" and "a" must give a line feed and
    // then "a".
    bool first = true;
    for (const auto& part : content.parts()) {
        const auto* text = std::get_if<TextPart>(&part);
        if (!text) continue;
        if (!first) out += '\n';
        out += unicode::to_lower(text->text);
        first = false;
    }
    return out;
}

}  // namespace vestibar
