/*
 * Takes requests through the pipeline stages without calling a model: the classification is handed
 * in, a route follows from it, and the route decides whether messages are compressed or local
 * commands proposed. Images are screened separately from that choice. The run() helper puts the
 * steps together, including the keyword fallback when the model's answer is an error. Tests open a
 * log capture before running and compare the lines as well as the result, so wording, level,
 * target and order of the log are part of what is checked.
 */
#include "pipeline/pipeline_stages.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "intent/classifier_prompt.hpp"
#include "intent/intent_classifier.hpp"
#include "log/logging.hpp"
#include "support/log_capture.hpp"
#include "support/messages.hpp"

namespace vestibar {
namespace {

using test::message;
using test::user;

using namespace std::chrono_literals;

std::string many_lines(int count, std::string_view text) {
    std::string out;
    for (int i = 0; i < count; ++i) out += std::string(text) + "\n";
    return out;
}

// The order the asynchronous run follows, with the model's answer given instead of asked for.
Expected<PipelineResult> run(const PipelineStages& stages, const Expected<IntentClassification>& model_answer,
                             ProcessRequest request, std::chrono::steady_clock::duration elapsed = 412ms) {
    // This helper logs the stage 1 line itself, so a test that calls the stages directly does not
    // see it.
    logging::pipeline().info("Stage 1: Intent Classification");
    IntentClassification classification;
    // The check for a prompt comes first: without a user message the model's answer is not looked
    // at, even if it is an error.
    if (!classification_prompt(request.messages)) classification = no_user_message_classification();
    else if (model_answer.ok()) classification = model_answer.value();
    else classification = fall_back_to_keywords(model_answer.error(), request.messages);
    // The request may be moved only here, since the branches above still read its messages.
    auto result = stages.finish(std::move(classification), std::move(request));
    if (result.ok()) log_pipeline_completed(elapsed, result.value());
    return result;
}

// The fixed reasoning text tells a classification given by the model from one made by the keyword
// fallback, which writes its own.
IntentClassification classified(Intent intent, float confidence) {
    return {intent, confidence, "model says so", std::nullopt};
}

// Holds just the fields the tests compare; the defaulted equality lets whole vectors of lines be
// compared at once.
struct Line {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
    bool operator==(const Line&) const = default;
};

// Keeps the captured order, so a comparison also fails when the right lines come in the wrong
// order.
std::vector<Line> logged(const logging::Capture& cap) {
    std::vector<Line> out;
    for (const auto& l : cap.lines()) out.push_back({l.level, l.target, l.message});
    return out;
}

constexpr auto INFO = spdlog::level::info;
constexpr auto WARN = spdlog::level::warn;
constexpr auto DEBUG = spdlog::level::debug;
// The routing line is logged under the intent target, the other expected lines under the pipeline
// target.
constexpr const char* P = "vestibar::pipeline";
constexpr const char* I = "vestibar::intent";

// Both messages are longer than the default cap of 20 lines, so any compression shows. The system
// message must stay whole on every route, the user message only where the route does not compress.
const std::vector<ChatMessage> kListSrc = {message(MessageRole::system, many_lines(30, "rule")),
                                           user(many_lines(25, "list everything under src"))};

TEST(PipelineStages, LocalRouteKeepsMessagesAndProposesCommands) {
    const PipelineStages stages{Config{}};
    logging::Capture cap;
    const auto result = run(stages, classified(Intent::SHELL, 0.9f), {kListSrc, {}, std::nullopt});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->classification, classified(Intent::SHELL, 0.9f));
    EXPECT_EQ(result->route, Route::local_only);
    EXPECT_TRUE(result->is_local);
    EXPECT_EQ(result->messages, kListSrc);
    // The request is repeated on 25 lines but yields a single command.
    EXPECT_EQ(result->local_commands, (std::vector<LocalCommand>{{"ls", {"-la", "src"}}}));
    EXPECT_TRUE(result->image_results.empty());
    // There is no "Stage 2-4" line, because a local route skips compression.
    EXPECT_EQ(logged(cap), (std::vector<Line>{
                               {INFO, P, "Stage 1: Intent Classification"},
                               {DEBUG, I, "Routing: SHELL -> LOCAL_ONLY (explicit)"},
                               {INFO, P, "Pipeline completed in 412ms, intent=SHELL, route=local_only"},
                           }));
}

TEST(PipelineStages, RemoteRoutesCompressUserMessagesOnly) {
    const PipelineStages stages{Config{}};
    // The 25 user lines are cut to the default 20, and the notice names both numbers.
    const std::string compressed = "[Output truncated: 25 lines -> showing first 20]\n" +
                                   many_lines(20, "list everything under src");
    for (const auto& [classification, route, line] :
         {std::tuple{classified(Intent::EXPLORATION, 0.95f), Route::remote_only,
                     "Routing: EXPLORATION -> REMOTE_ONLY (explicit)"},
          std::tuple{classified(Intent::VISION, 0.8f), Route::local_then_remote,
                     "Routing: VISION -> LOCAL_THEN_REMOTE"}}) {
        SCOPED_TRACE(line);
        logging::Capture cap;
        const auto result = run(stages, classification, {kListSrc, {}, std::nullopt});
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result->route, route);
        EXPECT_FALSE(result->is_local);
        ASSERT_EQ(result->messages.size(), 2u);
        EXPECT_EQ(result->messages[0], kListSrc[0]);
        EXPECT_EQ(result->messages[1].content, MessageContent(compressed));
        // The same text yields an ls command on the local route, so the empty list comes from the
        // route and not from the wording.
        EXPECT_TRUE(result->local_commands.empty());
        EXPECT_EQ(logged(cap), (std::vector<Line>{
                                   {INFO, P, "Stage 1: Intent Classification"},
                                   {DEBUG, I, line},
                                   {INFO, P, "Stage 2-4: Context Compression & Prompt Engineering"},
                                   {INFO, P, "Pipeline completed in 412ms, intent=" +
                                                 std::string(to_string(classification.intent)) +
                                                 ", route=" + std::string(to_string(route))},
                               }));
    }
}

TEST(PipelineStages, CachedRouteNeitherCompressesNorProposes) {
    const PipelineStages stages{Config{}};
    logging::Capture cap;
    // The route is passed in directly, because finish() would send a SHELL classification to the
    // local route.
    const auto result =
        stages.finish_for_route(classified(Intent::SHELL, 1.0f), Route::cached, {kListSrc, {}, std::nullopt});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->route, Route::cached);
    EXPECT_FALSE(result->is_local);
    EXPECT_EQ(result->messages, kListSrc);
    EXPECT_TRUE(result->local_commands.empty());
    // Not even a routing line is logged, as the route was given and not chosen.
    EXPECT_TRUE(cap.lines().empty());
}

TEST(PipelineStages, ModelFailureFallsBackToKeywords) {
    const PipelineStages stages{Config{}};
    logging::Capture cap;
    // The error's text is logged behind the prefix "HTTP request error: ", and the 900
    // microseconds appear as 0ms.
    const auto result = run(stages, fail(Error::http("error sending request: connection refused")),
                            {{user("Who are you?")}, {}, std::nullopt}, 900us);
    ASSERT_TRUE(result.ok());
    // Intent, confidence and reasoning all come from the keyword match on "Who are you?".
    EXPECT_EQ(result->classification,
              (IntentClassification{Intent::META, 0.9f, "Matched meta-question keywords", std::nullopt}));
    EXPECT_EQ(result->route, Route::local_only);
    EXPECT_EQ(logged(cap),
              (std::vector<Line>{
                  {INFO, P, "Stage 1: Intent Classification"},
                  {WARN, P,
                   "LLM classification failed: HTTP request error: error sending request: connection refused, "
                   "falling back to fast classifier"},
                  {DEBUG, I, "Routing: META -> LOCAL_ONLY (explicit)"},
                  {INFO, P, "Pipeline completed in 0ms, intent=META, route=local_only"},
              }));
}

TEST(PipelineStages, NoUserMessageNeedsNoFallback) {
    const PipelineStages stages{Config{}};
    logging::Capture cap;
    const std::vector<ChatMessage> messages = {message(MessageRole::system, "be brief")};
    // The answer is a failure on purpose: had it been used, a warning about the fallback would
    // stand among the lines compared below.
    const auto result = run(stages, fail(Error::http("never asked")), {messages, {}, std::nullopt});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->classification, no_user_message_classification());
    EXPECT_EQ(result->route, Route::remote_only);
    EXPECT_EQ(result->messages, messages);
    // Only lines of the pipeline target are fetched, so the routing line does not appear. The
    // compression stage still runs, although there is no user message for it to change.
    EXPECT_EQ(cap.messages(P), (std::vector<std::string>{
                                   "Stage 1: Intent Classification",
                                   "Stage 2-4: Context Compression & Prompt Engineering",
                                   "Pipeline completed in 412ms, intent=UNKNOWN, route=remote_only",
                               }));
}

TEST(PipelineStages, ImagesAreScreenedOnlyWhenEnabledAndPresent) {
    // Only the second path is decorative, through its enclosed "static" directory.
    const std::vector<ImageInput> images = {{"docs/flow.png"}, {"web/static/bg.png"}, {"shot.png"}};
    const auto stage_lines = [](const logging::Capture& cap) {
        std::vector<std::string> out;
        for (const auto& m : cap.messages(P))
            if (m.starts_with("Stage 5-8")) out.push_back(m);
        return out;
    };

    const PipelineStages enabled{Config{}};
    {
        logging::Capture cap;
        // SHELL takes the local route, so this also shows that images are screened without a
        // remote route.
        const auto result = run(enabled, classified(Intent::SHELL, 1.0f), {{user("hi")}, images, std::nullopt});
        ASSERT_TRUE(result.ok());
        // A dropped image keeps its place in the results, so they line up with the inputs by
        // index.
        ASSERT_EQ(result->image_results.size(), 3u);
        EXPECT_EQ(result->image_results[0].path, "docs/flow.png");
        EXPECT_EQ(result->image_results[1].transmission, ImageTransmission::Dropped);
        EXPECT_EQ(result->image_results[2].path, "shot.png");
        EXPECT_EQ(stage_lines(cap), std::vector<std::string>{"Stage 5-8: Image Processing (3 images)"});
        EXPECT_TRUE(cap.messages(P).back().starts_with("Pipeline completed in "));
    }
    {
        logging::Capture cap;
        // Screening is enabled here, but with no images the stage is skipped without a log line.
        const auto result = run(enabled, classified(Intent::SHELL, 1.0f), {{user("hi")}, {}, std::nullopt});
        EXPECT_TRUE(result->image_results.empty());
        EXPECT_TRUE(stage_lines(cap).empty());
    }

    Config config;
    config.image_pipeline.enabled = false;
    const PipelineStages disabled{config};
    logging::Capture cap;
    const auto result = run(disabled, classified(Intent::SHELL, 1.0f), {{user("hi")}, images, std::nullopt});
    EXPECT_TRUE(result->image_results.empty());
    EXPECT_TRUE(stage_lines(cap).empty());
}

TEST(PipelineStages, CompletionLineTruncatesToWholeMilliseconds) {
    const PipelineResult result{classified(Intent::SHELL, 1.0f), Route::local_only, true, {}, {}, {}};
    // 412ms plus 999us is 412.999ms and must print 412, where rounding would give 413. Each value
    // is converted to the clock's duration so that the pairs share one type, which the braced list
    // needs.
    for (const auto& [elapsed, expected] : {std::pair{std::chrono::steady_clock::duration(900us), "0"},
                                            std::pair{std::chrono::steady_clock::duration(412ms + 999us), "412"},
                                            std::pair{std::chrono::steady_clock::duration(2s + 5ms), "2005"}}) {
        logging::Capture cap;
        log_pipeline_completed(elapsed, result);
        EXPECT_EQ(cap.messages(P), std::vector<std::string>{"Pipeline completed in " + std::string(expected) +
                                                            "ms, intent=SHELL, route=local_only"});
    }
}

}  // namespace
}  // namespace vestibar
