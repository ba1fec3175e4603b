// Shortening what the user sends upstream: long user texts are cut to their first lines behind a notice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"

namespace vestibar {

class ContextCompressor {
public:
    explicit ContextCompressor(TextCompressionConfig config) : config_(std::move(config)) {}

    // Up to `max_files_in_listing` lines: unchanged, byte for byte. More: the notice
    // "[Output truncated: T lines -> showing first N]" and the first N lines, each ending in a bare line feed.
    std::string compress(std::string_view text) const;

    const TextCompressionConfig& config() const { return config_; }

private:
    TextCompressionConfig config_;
};

// Same length and order. A user message's text is compressed: a part list holding anything but plain
// text parts keeps its parts, each text part compressed on its own; otherwise the text parts are joined
// into one text. Everything else of a user message, and every other message, is copied exactly.
std::vector<ChatMessage> compress_messages(const ContextCompressor& compressor,
                                           const std::vector<ChatMessage>& messages);

// Bytes of text that compression took out of `before` to give `after` (0 when it added some).
std::uint64_t removed_bytes(const std::vector<ChatMessage>& before, const std::vector<ChatMessage>& after);

}  // namespace vestibar
