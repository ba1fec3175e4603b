// The system messages of a translated request gathered into one that opens the conversation: agents send
// theirs among the turns too (Claude Code its environment, Codex its developer messages), and most local
// models' chat templates refuse a system message anywhere but first, or more than one.
#pragma once

#include <vector>

#include "types/chat.hpp"

namespace vestibar {

// Their texts joined by a blank line, in order; the other messages keep their order.
void lead_with_one_system_message(std::vector<ChatMessage>& messages);

}  // namespace vestibar
