/*
 * Checks how one log event becomes one line of text: time stamp, level, optional thread number,
 * target and message, with or without colour. Events are built with a fixed time, so whole lines
 * can be compared character by character, spaces included. The rule that decides on colour and the
 * numbering of threads are tested on their own.
 */
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "log/log_format.hpp"

namespace vestibar::logging {
namespace {

using namespace std::chrono;

// 2026-12-17T00:48:41.123456Z
const system_clock::time_point sample_time = sys_days{2026y / 12 / 17} + 48min + 41s + 123456us;

// The target and the text are held as views, so they must last until the line is formatted; string
// literals do.
spdlog::details::log_msg event(spdlog::level::level_enum level, std::string_view target, std::string_view text,
                               system_clock::time_point time = sample_time) {
    return spdlog::details::log_msg(time, spdlog::source_loc{}, target, level, text);
}

TEST(LogFormat, TimestampIsUtcWithMicroseconds) {
    EXPECT_EQ(format_timestamp(sample_time), "2026-12-17T00:48:41.123456Z");
    // Nanoseconds are cut, not rounded into the next second.
    EXPECT_EQ(format_timestamp(sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999999999ns),
              "2024-02-29T23:59:59.999999Z");
    // One minute before midnight UTC still gives the 5th; a conversion to local time could shift
    // the date.
    EXPECT_EQ(format_utc_date(sys_days{2024y / 3 / 5} + 23h + 59min), "2024-03-05");
}

// The thread number is padded to two digits, so 2 becomes ThreadId(02). With nullopt the field
// vanishes together with its space.
TEST(LogFormat, PlainLineHoldsTimestampLevelThreadTargetAndMessage) {
    EXPECT_EQ(format_line(event(spdlog::level::info, "vestibar", "Starting VESTIBAR v0.1.0"), false, 2u),
              "2026-12-17T00:48:41.123456Z  INFO ThreadId(02) vestibar: Starting VESTIBAR v0.1.0\n");
    EXPECT_EQ(format_line(event(spdlog::level::err, "vestibar::llm", "boom"), false, std::nullopt),
              "2026-12-17T00:48:41.123456Z ERROR vestibar::llm: boom\n");
}

TEST(LogFormat, LevelsAreRightAlignedToFive) {
    const std::pair<spdlog::level::level_enum, std::string> levels[] = {
        {spdlog::level::trace, "TRACE"}, {spdlog::level::debug, "DEBUG"}, {spdlog::level::info, " INFO"},
        {spdlog::level::warn, " WARN"},  {spdlog::level::err, "ERROR"},
    };
    for (const auto& [level, text] : levels)
        EXPECT_EQ(format_line(event(level, "t", "m"), false, std::nullopt),
                  "2026-12-17T00:48:41.123456Z " + text + " t: m\n");
}

// Each coloured part ends with its own reset, so the thread number and the message stay in the
// terminal's normal style.
TEST(LogFormat, ColourWrapsTimestampLevelAndTarget) {
    EXPECT_EQ(format_line(event(spdlog::level::warn, "vestibar::server", "slow"), true, 1u),
              "\x1b[2m2026-12-17T00:48:41.123456Z\x1b[0m \x1b[33m WARN\x1b[0m ThreadId(01) "
              "\x1b[2mvestibar::server:\x1b[0m slow\n");
}

TEST(LogFormat, ControlCharactersInTheMessageAreEscaped) {
    // A message carrying request data must not split into two lines or reach the terminal as a command.
    EXPECT_EQ(format_line(event(spdlog::level::info, "t", "a\nb\r\x1b[31mc\td\x7f"), false, std::nullopt),
              "2026-12-17T00:48:41.123456Z  INFO t: a\\nb\\r\\x1b[31mc\td\\x7f\n");
    // Text outside ASCII passes unchanged.
    EXPECT_EQ(format_line(event(spdlog::level::info, "t", "héllo ✓"), false, std::nullopt),
              "2026-12-17T00:48:41.123456Z  INFO t: héllo ✓\n");
}

// A null pointer stands for an unset variable. Only emptiness counts, not the value, so "0" turns
// colour off just as "1" does.
TEST(LogFormat, NoColorMustBeNonEmptyToTurnColourOff) {
    EXPECT_TRUE(colour_wanted(nullptr));
    EXPECT_TRUE(colour_wanted(""));
    EXPECT_FALSE(colour_wanted("1"));
    EXPECT_FALSE(colour_wanted("0"));
}

TEST(LogFormat, ThreadNumbersAreStablePerThreadAndDistinct) {
    unsigned mine = current_thread_number();
    EXPECT_EQ(current_thread_number(), mine);
    std::set<unsigned> numbers{mine};
    for (int i = 0; i < 3; ++i) {
        unsigned other = 0;
        // Each thread is joined before the next one starts. The system may then reuse a thread id,
        // yet the number must still be new.
        std::thread([&] { other = current_thread_number(); }).join();
        numbers.insert(other);
    }
    // The calling thread and the three started here make four different numbers.
    EXPECT_EQ(numbers.size(), 4u);
}

}  // namespace
}  // namespace vestibar::logging
