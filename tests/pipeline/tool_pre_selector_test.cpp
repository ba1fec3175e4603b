/*
 * Checks how a request's intent, its confidence and the wording of the chat turn into local
 * commands to run. Both tests are table driven: one fixes the message and varies the
 * classification passed to select, the other skips classification and feeds message lists straight
 * to extract_commands. Results are compared as whole vectors, so program, arguments and order all
 * matter.
 */
#include "pipeline/tool_pre_selector.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/messages.hpp"

namespace vestibar {
namespace {

using test::message;
using test::user;

const LocalCommand kListSrc{"ls", {"-la", "src"}};
const LocalCommand kListTests{"ls", {"-la", "tests"}};
const LocalCommand kCountFiles{"find", {".", "-type", "f"}};

TEST(ToolPreSelector, SelectsByIntentAndConfidence) {
    const ToolPreSelector selector{ToolExecutionConfig{}};
    const std::vector<ChatMessage> listing = {user("list everything under src")};
    struct Case {
        Intent intent;
        float confidence;
        std::vector<LocalCommand> expected;
    };
    // The message yields kListSrc whenever selection is open, so an empty result comes from the
    // intent or the confidence. For SIMPLE_CODE the default bound is exclusive: 0.8 selects
    // nothing, 0.81 does.
    const std::vector<Case> cases = {
        {Intent::SHELL, 0.1f, {kListSrc}},
        {Intent::SIMPLE_CODE, 0.8f, {}},
        {Intent::SIMPLE_CODE, 0.81f, {kListSrc}},
        {Intent::DEBUG, 1.0f, {}},
        {Intent::META, 1.0f, {}},
        {Intent::UNKNOWN, 1.0f, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.intent)) + " " + std::to_string(c.confidence));
        EXPECT_EQ(selector.select({c.intent, c.confidence, "r", std::nullopt}, listing), c.expected);
    }

    // SHELL at full confidence would otherwise select, so the empty result is due to the flag.
    ToolExecutionConfig disabled;
    disabled.enabled = false;
    EXPECT_TRUE(ToolPreSelector(disabled).select({Intent::SHELL, 1.0f, "r", std::nullopt}, listing).empty());
}

TEST(ToolPreSelector, ExtractsCommandsFromTheLastUserMessage) {
    const ToolPreSelector selector{ToolExecutionConfig{}};
    struct Case {
        const char* name;
        std::vector<ChatMessage> messages;
        std::vector<LocalCommand> expected;
    };
    // Keywords match inside longer words: "playlist" holds "list", "srcset" holds "src" and
    // "profile" holds "file". Text parts are joined with a separator, so "li" and "st src" never
    // form "list".
    const std::vector<Case> cases = {
        {"tests, any case", {user("Show me the TESTS")}, {kListTests}},
        {"listing then count", {user("what's in src and how many files are there")}, {kListSrc, kCountFiles}},
        {"count only", {user("how many files")}, {kCountFiles}},
        {"count without file", {user("count the lines")}, {}},
        {"listing without a directory", {user("list the modules")}, {}},
        {"src wins over test", {user("show the tests in src")}, {kListSrc}},
        {"plain substrings", {user("a playlist with srcset, a profile count")}, {kListSrc, kCountFiles}},
        {"earlier user message does not count", {user("list src"), user("list the modules")}, {}},
        {"assistant after the user", {user("list src"), message(MessageRole::assistant, "show tests")}, {kListSrc}},
        {"no user message", {message(MessageRole::system, "list src")}, {}},
        {"keyword split across parts", {user(MessageContent::Parts{TextPart{"li"}, TextPart{"st src"}})}, {}},
        {"parts joined", {user(MessageContent::Parts{TextPart{"LIST"}, ImagePart{{"a.png", std::nullopt}},
                                                     TextPart{"SRC"}})},
         {kListSrc}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(selector.extract_commands(c.messages), c.expected);
    }
}

}  // namespace
}  // namespace vestibar
