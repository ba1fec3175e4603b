#include "pipeline/context_compressor.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vestibar {
namespace {

// A final line feed ends the last line rather than starting an empty one.
std::size_t count_lines(std::string_view text) {
    const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// Joining the parts into one text would lose what the user attached (an image, audio, a file) or what a
// text part carries beside its text (a cache mark).
bool keeps_parts(const ChatMessage& message) {
    if (!message.content || message.content->is_text()) return false;
    for (const auto& part : message.content->parts()) {
        const auto* text = std::get_if<TextPart>(&part);
        if (!text || !text->unknown_members.empty()) return true;
    }
    return false;
}

// Only the text parts are cut, each on its own; the others reach the upstream untouched.
MessageContent compress_parts(const ContextCompressor& compressor, const MessageContent::Parts& parts) {
    MessageContent::Parts out;
    out.reserve(parts.size());
    for (const auto& part : parts) {
        if (const auto* text = std::get_if<TextPart>(&part))
            out.push_back(TextPart{compressor.compress(text->text), text->unknown_members});
        else out.push_back(part);
    }
    return MessageContent(std::move(out));
}

}  // namespace

std::string ContextCompressor::compress(std::string_view text) const {
    const std::size_t total = count_lines(text);
    const std::uint64_t keep = config_.max_files_in_listing;
    if (total <= keep) return std::string(text);

    std::string out = fmt::format("[Output truncated: {} lines -> showing first {}]\n", total, keep);
    // Every kept line is followed by a line feed in the input, since more lines come after it.
    std::size_t start = 0;
    for (std::uint64_t i = 0; i < keep; ++i) {
        const std::size_t feed = text.find('\n', start);
        std::string_view line = text.substr(start, feed - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.append(line);
        out += '\n';
        start = feed + 1;
    }
    return out;
}

std::vector<ChatMessage> compress_messages(const ContextCompressor& compressor,
                                           const std::vector<ChatMessage>& messages) {
    std::vector<ChatMessage> out;
    out.reserve(messages.size());
    for (const ChatMessage& message : messages) {
        if (message.role != MessageRole::user) {
            out.push_back(message);
            continue;
        }
        ChatMessage compressed;
        compressed.role = MessageRole::user;
        compressed.content = keeps_parts(message) ? compress_parts(compressor, message.content->parts())
                                                  : MessageContent(compressor.compress(message.text_content()));
        compressed.name = message.name;
        compressed.tool_call_id = message.tool_call_id;
        compressed.tool_calls = message.tool_calls;
        compressed.unknown_members = message.unknown_members;
        out.push_back(std::move(compressed));
    }
    return out;
}

namespace {

std::uint64_t text_bytes(const std::vector<ChatMessage>& messages) {
    std::uint64_t bytes = 0;
    for (const auto& message : messages) {
        if (!message.content) continue;
        if (message.content->is_text()) {
            bytes += message.content->text().size();
            continue;
        }
        for (const auto& part : message.content->parts())
            if (const auto* text = std::get_if<TextPart>(&part)) bytes += text->text.size();
    }
    return bytes;
}

}  // namespace

std::uint64_t removed_bytes(const std::vector<ChatMessage>& before, const std::vector<ChatMessage>& after) {
    const auto was = text_bytes(before);
    const auto is = text_bytes(after);
    return was > is ? was - is : 0;
}

}  // namespace vestibar
