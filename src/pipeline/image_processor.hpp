// Screens a request's images by path alone: decorative ones are dropped, the rest travel compressed.
#pragma once

#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "pipeline/pipeline_types.hpp"

namespace vestibar {

class ImageProcessor {
public:
    explicit ImageProcessor(ImagePipelineConfig config) : config_(std::move(config)) {}

    // `lowered` must already be lower-cased. An ignored directory between two slashes or two backslashes,
    // a decorative word anywhere, or a ".ico" / ".svg" ending. Directory names are used as configured.
    bool is_decorative_path(std::string_view lowered) const;

    // One verdict per image, in input order; `drop_decorative` false lets every image pass.
    std::vector<ImageProcessingResult> process_images(const std::vector<ImageInput>& images) const;

    const ImagePipelineConfig& config() const { return config_; }

private:
    ImagePipelineConfig config_;
};

}  // namespace vestibar
