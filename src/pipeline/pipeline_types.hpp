// The records that enter and leave one pipeline run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "types/chat.hpp"
#include "types/intent.hpp"

namespace vestibar {

// A shell command proposed for a local request. Only described and counted; nothing runs it.
struct LocalCommand {
    std::string command;
    std::vector<std::string> args;
    bool operator==(const LocalCommand&) const = default;
};

struct ImageInput {
    std::string path;  // path or URL
    bool operator==(const ImageInput&) const = default;
};

enum class ImageTransmission { Compressed, Dropped };

struct ImageProcessingResult {
    std::string path;  // as given, letter case unchanged
    std::string reason;
    std::optional<std::string> forwarded_path;  // absent when dropped
    ImageTransmission transmission = ImageTransmission::Compressed;
    bool operator==(const ImageProcessingResult&) const = default;
};

struct ProcessRequest {
    std::vector<ChatMessage> messages;
    std::vector<ImageInput> images;         // the front end passes none
    std::optional<std::vector<Tool>> tools;  // carried along, read by no stage
};

struct PipelineResult {
    IntentClassification classification;
    Route route = Route::remote_only;
    bool is_local = false;  // route is local_only
    // Compressed for the two remote routes, otherwise the request's messages unchanged.
    std::vector<ChatMessage> messages;
    std::vector<ImageProcessingResult> image_results;  // empty when the image stage did not run
    std::vector<LocalCommand> local_commands;          // empty unless local_only
    ClassificationReport classification_report;        // how the classification went and what it cost
};

struct RoutedTurn {
    IntentClassification classification;
    Route route = Route::remote_only;
    ClassificationReport classification_report;
};

}  // namespace vestibar
