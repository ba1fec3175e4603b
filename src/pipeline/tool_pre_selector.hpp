// Proposes the shell commands (a listing, a file count) that could answer a request kept local.
#pragma once

#include <vector>

#include "config/config.hpp"
#include "pipeline/pipeline_types.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace vestibar {

class ToolPreSelector {
public:
    explicit ToolPreSelector(ToolExecutionConfig config) : config_(std::move(config)) {}

    // Only `enabled` is consulted. SHELL at any confidence, SIMPLE_CODE above 0.8 (strictly); else nothing.
    std::vector<LocalCommand> select(const IntentClassification& classification,
                                     const std::vector<ChatMessage>& messages) const;

    // Plain substring tests on the lower-cased last user message: at most a listing ("ls -la src" or
    // "ls -la tests") followed by a file count ("find . -type f").
    std::vector<LocalCommand> extract_commands(const std::vector<ChatMessage>& messages) const;

    const ToolExecutionConfig& config() const { return config_; }

private:
    ToolExecutionConfig config_;
};

}  // namespace vestibar
