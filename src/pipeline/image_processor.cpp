/*
 * Judges each image by its path text; no image is opened. The path is lower-cased once, then
 * tested against the configured directories, the word list and the endings, and the first hit
 * decides. The verdict carries the original path, and forwards it only when the image passes.
 */
#include "pipeline/image_processor.hpp"

#include <string>

#include "types/unicode.hpp"

namespace vestibar {
namespace {

constexpr std::string_view kDecorativeWords[] = {"logo",   "icon",   "favicon",    "avatar",    "badge",     "button",
                                                 "banner", "hero",   "background", "wallpaper", "decoration"};
constexpr std::string_view kDecorativeEndings[] = {".ico", ".svg"};

constexpr std::string_view kDroppedReason = "Decorative image (logo/icon/favicon)";
constexpr std::string_view kPassedReason = "Image passed relevance check, using compressed format";

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The separator is required on both sides, so with "build" the path "/app/build/x.png" matches,
// while "/app/rebuild/x.png" and "build/x.png" do not.
bool between_separators(std::string_view path, std::string_view name, char separator) {
    std::string segment;
    segment.reserve(name.size() + 2);
    segment += separator;
    segment += name;
    segment += separator;
    return has(path, segment);
}

}  // namespace

bool ImageProcessor::is_decorative_path(std::string_view lowered) const {
    // The path is already lower-cased here, so a configured name containing an ASCII capital can
    // never match.
    for (const std::string& directory : config_.ignored_directories)
        if (between_separators(lowered, directory, '/') || between_separators(lowered, directory, '\\')) return true;
    for (std::string_view word : kDecorativeWords)
        if (has(lowered, word)) return true;
    // Only the very end of the string counts: "chart.svg" matches, "chart.svg?v=2" does not.
    for (std::string_view ending : kDecorativeEndings)
        if (lowered.ends_with(ending)) return true;
    return false;
}

std::vector<ImageProcessingResult> ImageProcessor::process_images(const std::vector<ImageInput>& images) const {
    std::vector<ImageProcessingResult> results;
    results.reserve(images.size());
    for (const ImageInput& image : images) {
        if (config_.drop_decorative && is_decorative_path(unicode::to_lower(image.path)))
            results.push_back({image.path, std::string(kDroppedReason), std::nullopt, ImageTransmission::Dropped});
        else
            results.push_back({image.path, std::string(kPassedReason), image.path, ImageTransmission::Compressed});
    }
    return results;
}

}  // namespace vestibar
