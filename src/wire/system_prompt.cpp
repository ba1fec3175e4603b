#include "wire/system_prompt.hpp"

#include <algorithm>

namespace vestibar {

void lead_with_one_system_message(std::vector<ChatMessage>& messages) {
    const auto is_system = [](const ChatMessage& m) { return m.role == MessageRole::system; };
    const auto systems = std::count_if(messages.begin(), messages.end(), is_system);
    if (systems == 0 || (systems == 1 && is_system(messages.front()))) return;
    std::string text;
    for (const auto& m : messages) {
        if (!is_system(m)) continue;
        const auto part = m.text_content();
        if (part.empty()) continue;
        if (!text.empty()) text += "\n\n";
        text += part;
    }
    std::erase_if(messages, is_system);
    ChatMessage system;
    system.role = MessageRole::system;
    system.content = MessageContent(std::move(text));
    messages.insert(messages.begin(), std::move(system));
}

}  // namespace vestibar
