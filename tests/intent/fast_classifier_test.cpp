/*
 * Tests the keyword classifier, which needs no model: it takes the last user message, lower-cases
 * its text and looks for the keywords of several intent groups. The first group in a fixed order
 * that has a keyword in the text decides the intent, and with it the confidence and the reasoning.
 * If there is no usable user message, or no keyword is found, the result is UNKNOWN at 0.3, and
 * only the reasoning tells the two apart. The tables are all run through expect_cases.
 */
#include "intent/fast_classifier.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/messages.hpp"

namespace vestibar {
namespace {

using test::message;
using test::user;
using test::assistant;
using test::system;
using test::image;

constexpr const char* kNoUser = "No user message found";
constexpr const char* kNoMatch = "No patterns matched, using default";

// One row: the conversation and the exact result expected for it; name appears only in failure
// output.
struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    Intent intent;
    float confidence;
    std::string reasoning;
};

// Confidences are compared exactly, with no tolerance, so a result must be the very float written
// in the row. The classifier is also expected to leave sub_intent unset in every row.
void expect_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = FastClassifier::classify_fast(c.messages);
        EXPECT_EQ(result.intent, c.intent);
        EXPECT_EQ(result.confidence, c.confidence);
        EXPECT_EQ(result.reasoning, c.reasoning);
        EXPECT_FALSE(result.sub_intent.has_value());
    }
}

// Only the last user message counts, even if it is empty and an earlier one would match. A message
// holding just an image does count as a user message, so it ends in kNoMatch, whereas an empty
// part list ends in kNoUser. Assistant and system texts are ignored even when they contain
// keywords.
TEST(FastClassifier, FindsTheMessageToClassify) {
    expect_cases({
        {"no messages", {}, Intent::UNKNOWN, 0.3f, kNoUser},
        {"only system and assistant", {system("list the files"), assistant("run tests")}, Intent::UNKNOWN, 0.3f,
         kNoUser},
        {"last user text empty, earlier one not", {user("list the files"), assistant("ok"), user("")},
         Intent::UNKNOWN, 0.3f, kNoUser},
        {"last user part list empty", {user("list the files"), user(MessageContent::Parts{})}, Intent::UNKNOWN,
         0.3f, kNoUser},
        {"last user content absent", {user("list the files"), message(MessageRole::user, std::nullopt)},
         Intent::UNKNOWN, 0.3f, kNoUser},
        {"image only", {user(MessageContent::Parts{image()})}, Intent::UNKNOWN, 0.3f, kNoMatch},
        {"user then assistant", {user("who are you"), assistant("list the files")}, Intent::META, 0.9f,
         "Matched meta-question keywords"},
        {"earlier user message ignored", {user("list the files"), user("hello there")}, Intent::UNKNOWN, 0.3f,
         kNoMatch},
    });
}

// One text for each group, so a changed confidence or reasoning shows up under that group's name.
// Capitals in "LIST THE FOLDERS" also show that case is ignored.
TEST(FastClassifier, EachGroupWithItsConfidenceAndReasoning) {
    expect_cases({
        {"shell", {user("LIST THE FOLDERS")}, Intent::SHELL, 0.8f, "Matched shell-related keywords"},
        {"meta", {user("Who are you?")}, Intent::META, 0.9f, "Matched meta-question keywords"},
        {"simple code", {user("a regex please")}, Intent::SIMPLE_CODE, 0.7f, "Matched simple code keywords"},
        {"debug", {user("an error occurred")}, Intent::DEBUG, 0.75f, "Matched debug/error keywords"},
        {"vision", {user("here is a photo")}, Intent::VISION, 0.8f, "Matched vision-related keywords"},
        {"review", {user("please audit it")}, Intent::REVIEW, 0.7f, "Matched review/analysis keywords"},
        {"architecture", {user("restructure it")}, Intent::ARCHITECTURE, 0.7f,
         "Matched architecture/design keywords"},
        {"exploration", {user("where is main?")}, Intent::EXPLORATION, 0.7f,
         "Matched exploration/understanding keywords"},
        {"nothing", {user("hello there")}, Intent::UNKNOWN, 0.3f, kNoMatch},
    });
}

// Word boundaries are not checked, so "latest" and "contest" count as shell requests and "imagery"
// as vision. Where two groups match, the earlier one wins: "find the bug" is SHELL, not DEBUG, and
// "error in" makes the text SIMPLE_CODE before DEBUG is considered. Reordering the groups
// therefore changes results even if no keyword changes.
TEST(FastClassifier, KeywordsAreSubstringsTestedInGroupOrder) {
    expect_cases({
        {"latest", {user("the latest version")}, Intent::SHELL, 0.8f, "Matched shell-related keywords"},
        {"contest", {user("a contest")}, Intent::SHELL, 0.8f, "Matched shell-related keywords"},
        {"tools now", {user("use these tools now")}, Intent::SHELL, 0.8f, "Matched shell-related keywords"},
        {"imagery", {user("imagery")}, Intent::VISION, 0.8f, "Matched vision-related keywords"},
        {"debugging", {user("debugging")}, Intent::DEBUG, 0.75f, "Matched debug/error keywords"},
        {"find the bug", {user("find the bug")}, Intent::SHELL, 0.8f, "Matched shell-related keywords"},
        {"error in", {user("there is an error in line 3")}, Intent::SIMPLE_CODE, 0.7f,
         "Matched simple code keywords"},
        {"review the architecture", {user("review the architecture")}, Intent::REVIEW, 0.7f,
         "Matched review/analysis keywords"},
        {"explain the design", {user("explain the design")}, Intent::ARCHITECTURE, 0.7f,
         "Matched architecture/design keywords"},
        {"see the docs", {user("see the docs")}, Intent::VISION, 0.8f, "Matched vision-related keywords"},
        {"find where", {user("find where the parser is defined")}, Intent::SHELL, 0.8f,
         "Matched shell-related keywords"},
    });
}

// Keywords are looked for in one pass over the text: the group order must still decide, wherever in
// the text each keyword stands and whichever keywords share their first letters.
TEST(FastClassifier, GroupOrderDecidesNotPositionInOnePass) {
    // Long enough to put about 100,000 characters between a near miss and a real keyword. After
    // "imag" fails on the following "x", the search has to go on and still find "photo".
    const std::string filler(100000, 'x');
    expect_cases({
        {"same first letter, later group first", {user("design it, then debug it")}, Intent::DEBUG, 0.75f,
         "Matched debug/error keywords"},
        {"keywords starting at one position", {user("how does this work? how many are there?")}, Intent::SHELL,
         0.8f, "Matched shell-related keywords"},
        {"first group last", {user("explain the design, review it, fix the crash, then run it")}, Intent::SHELL, 0.8f,
         "Matched shell-related keywords"},
        {"keyword ends the text", {user("a bug")}, Intent::DEBUG, 0.75f, "Matched debug/error keywords"},
        {"two-letter tail", {user("unit tes")}, Intent::UNKNOWN, 0.3f, kNoMatch},
        {"keyword after a long run", {user(filler + "imag" + filler + "photo")}, Intent::VISION, 0.8f,
         "Matched vision-related keywords"},
        {"long text without any", {user(filler)}, Intent::UNKNOWN, 0.3f, kNoMatch},
    });
}

// A blank at the end of a keyword is part of it: "What is the answer" matches but "What is the"
// does not, and a line feed after "ls" does not stand in for the blank. Parts are joined by a line
// feed, so "who are" and "you" in separate parts do not form "who are you".
TEST(FastClassifier, TrailingBlanksAndPartBoundariesCount) {
    expect_cases({
        {"ls at the very end", {user("what about ls")}, Intent::UNKNOWN, 0.3f, kNoMatch},
        {"ls before a line feed", {user("ls\nnow")}, Intent::UNKNOWN, 0.3f, kNoMatch},
        {"what is the, no blank", {user("What is the")}, Intent::UNKNOWN, 0.3f, kNoMatch},
        {"what is the, blank", {user("What is the answer")}, Intent::SIMPLE_CODE, 0.7f,
         "Matched simple code keywords"},
        {"keyword split across parts", {user(MessageContent::Parts{TextPart{"who are"}, TextPart{"you"}})},
         Intent::UNKNOWN, 0.3f, kNoMatch},
        {"keyword in a part beside an image",
         {user(MessageContent::Parts{image(), TextPart{"WHO ARE YOU"}, image()})}, Intent::META, 0.9f,
         "Matched meta-question keywords"},
        {"images do not make it vision", {user(MessageContent::Parts{image(), TextPart{"hello"}})},
         Intent::UNKNOWN, 0.3f, kNoMatch},
    });
}

// Lower-casing can change the byte length: the Kelvin sign takes three bytes in UTF-8 and becomes
// a one-byte "k". Positions in the lowered text therefore need not match those in the original.
TEST(FastClassifier, LowerCasesBeyondAscii) {
    expect_cases({
        // Non-ASCII text goes through the full mapping; the ASCII letters in it must still be lowered.
        {"mixed scripts", {user("Ünïcödé PHOTO")}, Intent::VISION, 0.8f, "Matched vision-related keywords"},
        // The Kelvin sign lower-cases to a plain "k", so this reads "check it".
        {"kelvin sign", {user("CHEC\u212A it")}, Intent::REVIEW, 0.7f, "Matched review/analysis keywords"},
    });
}

TEST(FastClassifier, LargeAndMalformedTextIsClassified) {
    // About two million bytes without a keyword, so the whole text has to be scanned before the
    // match at its very end.
    std::string big(2 * 1024 * 1024, 'x');
    big += " who are you";
    std::string many_lines;
    // Each line is 13 bytes, which makes 1.3 million bytes of text with no match.
    for (int i = 0; i < 100'000; ++i) many_lines += "nothing here\n";
    // Mixes bytes that never occur in UTF-8, sequences cut short by a blank, an encoded surrogate
    // and a code point above U+10FFFF. The capitals of the keyword between them must still be
    // lowered and found.
    const std::string invalid_utf8 = "\xff\xfe\xc3 \xe2\x82 SCREENSHOT \xed\xa0\x80 \xf4\x90\x80\x80";

    expect_cases({
        {"2 MiB with a keyword at the end", {user(big)}, Intent::META, 0.9f, "Matched meta-question keywords"},
        {"100,000 lines", {user(many_lines)}, Intent::UNKNOWN, 0.3f, kNoMatch},
        {"invalid UTF-8 around a keyword", {user(invalid_utf8)}, Intent::VISION, 0.8f,
         "Matched vision-related keywords"},
        {"invalid UTF-8 alone", {user("\xc0\xaf\xff")}, Intent::UNKNOWN, 0.3f, kNoMatch},
    });
}

}  // namespace
}  // namespace vestibar
