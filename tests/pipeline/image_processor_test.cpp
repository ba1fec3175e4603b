/*
 * Checks how images are screened by their path alone, without any file being opened or created
 * here. process_images() returns one result per input in the same order, and dropped() and
 * passed() build the two outcomes the tests expect.
 */
#include "pipeline/image_processor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vestibar {
namespace {

constexpr const char* kDropped = "Decorative image (logo/icon/favicon)";
constexpr const char* kPassed = "Image passed relevance check, using compressed format";

ImageProcessingResult dropped(std::string path) {
    return {std::move(path), kDropped, std::nullopt, ImageTransmission::Dropped};
}
ImageProcessingResult passed(std::string path) {
    // The path is needed twice, so it is copied; moving it into one field could leave the other
    // empty.
    return {path, kPassed, path, ImageTransmission::Compressed};
}

TEST(ImageProcessor, ScreensPathsWithTheDefaults) {
    const ImageProcessor processor{ImagePipelineConfig{}};
    struct Case {
        std::string path;
        bool decorative;
    };
    // Case does not matter under the defaults. A directory counts only with the same separator on
    // both sides: "project/static/chart.png" is decorative, but "static/chart.png" has nothing
    // before the name and "staticfiles" is a different name.
    const std::vector<Case> cases = {
        {"docs/diagrams/flow.png", false},
        {"src/Assets/Logo.PNG", true},
        {"src/Assets/chart.png", true},  // the directory rule alone
        {"project/static/chart.png", true},
        {"C:\\project\\images\\chart.png", true},
        {"project/images\\chart.png", false},  // mixed separators do not enclose the name
        {"static.png", false},
        {"static/chart.png", false},
        {"project/staticfiles/chart.png", false},
        {"DIAGRAM.SVG", true},
        {"site/favicon.ico", true},
        {"heroku-dashboard.png", true},
        {"https://cdn.example.com/u/AVATAR_42.jpg", true},
        {"", false},
    };
    std::vector<ImageInput> images;
    std::vector<ImageProcessingResult> expected;
    for (const auto& c : cases) {
        images.push_back({c.path});
        expected.push_back(c.decorative ? dropped(c.path) : passed(c.path));
    }
    const auto results = processor.process_images(images);
    ASSERT_EQ(results.size(), expected.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(results[i], expected[i]);
    }
}

TEST(ImageProcessor, DirectoryNamesAreUsedAsConfigured) {
    ImagePipelineConfig config;
    // The configured "Assets" matches neither "src/assets" nor "src/Assets": paths are compared in
    // lower case, while configured names are taken as written. The lower-case "vendor" does match.
    config.ignored_directories = {"Assets", "vendor"};
    const ImageProcessor processor{config};
    EXPECT_FALSE(processor.is_decorative_path("src/assets/chart.png"));
    EXPECT_EQ(processor.process_images({{"src/Assets/chart.png"}}), std::vector{passed("src/Assets/chart.png")});
    EXPECT_TRUE(processor.is_decorative_path("lib\\vendor\\chart.png"));
}

TEST(ImageProcessor, EverythingPassesWhenDecorativeImagesAreKept) {
    ImagePipelineConfig config;
    // This setting affects only process_images(); is_decorative_path() still gives its verdict.
    config.drop_decorative = false;
    const ImageProcessor processor{config};
    EXPECT_TRUE(processor.is_decorative_path("logo.png"));
    EXPECT_EQ(processor.process_images({{"logo.png"}, {"a/static/b.svg"}}),
              (std::vector{passed("logo.png"), passed("a/static/b.svg")}));
}

}  // namespace
}  // namespace vestibar
