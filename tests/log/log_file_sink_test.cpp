/*
 * Checks a log sink that writes one file per UTC day, and the bounded queue type from the same
 * logging code. Events are built with chosen time stamps and handed to the sink, and the tests
 * then read the dated files back from a scratch directory. Lines may still be queued after log()
 * returns, so each test calls flush or shutdown before it reads what it logged. A full or closed
 * queue refuses lines, and the sink counts those as dropped.
 */
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/bounded_queue.hpp"
#include "log/log_file_sink.hpp"
#include "support/scratch_dir.hpp"

namespace vestibar::logging {
namespace {

using namespace std::chrono;

// Noon leaves twelve hours on either side, so small offsets added to it stay on the same date.
const system_clock::time_point noon_march_5 = sys_days{2024y / 3 / 5} + 12h;

// log_msg keeps views of its strings and does not copy them. The text must outlive the log() call,
// which a temporary such as std::to_string(i) in the same expression does.
spdlog::details::log_msg event(system_clock::time_point time, std::string_view text) {
    return spdlog::details::log_msg(time, spdlog::source_loc{}, "vestibar", spdlog::level::info, text);
}

// getline removes the newline, and the newline that ends the text adds no empty entry, so "a\nb\n"
// gives two lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Opened on 2024-03-05 (UTC).
std::shared_ptr<DailyFileSink> open_sink(const test::ScratchDir& dir, std::size_t capacity = 128'000,
                                         bool colour = false) {
    // The injected clock fixes the opening date, so the file name ends in .2024-03-05 whenever the
    // test runs.
    auto sink = DailyFileSink::open(dir.path() / "vestibar.log", colour,
                                    {.capacity = capacity, .clock = [] { return noon_march_5; }});
    // ADD_FAILURE lets the function go on and return null, which is why each caller asserts the
    // pointer before using it.
    if (!sink) ADD_FAILURE() << sink.error();
    return sink ? sink.value() : nullptr;
}

TEST(DailyFileSink, CreatesTodaysFileAtOnceAndWritesLinesWithoutThreadId) {
    test::ScratchDir dir;
    auto sink = open_sink(dir);
    ASSERT_TRUE(sink);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "vestibar.log.2024-03-05"));

    sink->log(event(noon_march_5 + 1500ms, "Starting VESTIBAR v0.1.0"));
    sink->flush();
    EXPECT_EQ(dir.read("vestibar.log.2024-03-05"), "2024-03-05T12:00:01.500000Z  INFO vestibar: Starting VESTIBAR v0.1.0\n");
}

// The clock stays at noon on 5 March throughout, so a change of file can come only from the
// events' own time stamps.
TEST(DailyFileSink, SwitchesFileAtUtcMidnight) {
    test::ScratchDir dir;
    auto sink = open_sink(dir);
    ASSERT_TRUE(sink);
    auto midnight = sys_days{2024y / 3 / 6};
    sink->log(event(midnight - 1ms, "before"));
    sink->log(event(midnight, "at"));
    // Stamped before midnight but handed over after a later line: it stays in the newer file.
    sink->log(event(midnight - 2ms, "straggler"));
    // This is 00:00:01 on 7 March, so the sink moves on to that day's file.
    sink->log(event(midnight + 24h + 1s, "two days on"));
    sink->flush();

    auto day5 = lines_of(dir.read("vestibar.log.2024-03-05"));
    auto day6 = lines_of(dir.read("vestibar.log.2024-03-06"));
    auto day7 = lines_of(dir.read("vestibar.log.2024-03-07"));
    ASSERT_EQ(day5.size(), 1u);
    EXPECT_TRUE(day5[0].ends_with("before"));
    ASSERT_EQ(day6.size(), 2u);
    EXPECT_TRUE(day6[0].starts_with("2024-03-06T00:00:00.000000Z")) << day6[0];
    EXPECT_TRUE(day6[1].ends_with("straggler"));
    ASSERT_EQ(day7.size(), 1u);
    EXPECT_TRUE(day7[0].ends_with("two days on"));
}

TEST(DailyFileSink, AppendsToAnExistingFileOfTheSameDay) {
    test::ScratchDir dir;
    dir.write("vestibar.log.2024-03-05", "earlier run\n");
    auto sink = open_sink(dir);
    ASSERT_TRUE(sink);
    sink->log(event(noon_march_5, "this run"));
    sink->shutdown();
    auto lines = lines_of(dir.read("vestibar.log.2024-03-05"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier run");
    EXPECT_TRUE(lines[1].ends_with("this run"));
}

// The 5000 lines are far below the capacity of 128,000, so none may be refused and shutdown has to
// write them all.
TEST(DailyFileSink, ShutdownWritesEveryQueuedLineThenDropsLaterOnes) {
    test::ScratchDir dir;
    auto sink = open_sink(dir);
    ASSERT_TRUE(sink);
    for (int i = 0; i < 5000; ++i) sink->log(event(noon_march_5, std::to_string(i)));
    sink->shutdown();

    auto lines = lines_of(dir.read("vestibar.log.2024-03-05"));
    ASSERT_EQ(lines.size(), 5000u);
    EXPECT_TRUE(lines.back().ends_with(" 4999"));
    EXPECT_EQ(sink->dropped(), 0u);

    sink->log(event(noon_march_5, "too late"));
    // Flushing after shutdown must return, not wait for a queue that is no longer served.
    sink->flush();
    EXPECT_EQ(sink->dropped(), 1u);
    EXPECT_EQ(lines_of(dir.read("vestibar.log.2024-03-05")).size(), 5000u);
}

// How many lines get through a queue of 4 depends on thread timing. The test therefore checks what
// holds in any run: written plus dropped makes 20000.
TEST(DailyFileSink, FullQueueDropsNewLinesAndKeepsTheOrderOfTheRest) {
    test::ScratchDir dir;
    auto sink = open_sink(dir, 4);
    ASSERT_TRUE(sink);
    constexpr int total = 20000;
    for (int i = 0; i < total; ++i) sink->log(event(noon_march_5, std::to_string(i)));
    sink->shutdown();

    auto lines = lines_of(dir.read("vestibar.log.2024-03-05"));
    EXPECT_EQ(lines.size() + sink->dropped(), static_cast<std::size_t>(total));
    ASSERT_FALSE(lines.empty());
    // The first line always fits; what got through is in the order it was logged.
    EXPECT_TRUE(lines.front().ends_with(" 0"));
    int previous = -1;
    for (const auto& line : lines) {
        // Each line ends in a space and its number, so the text after the last space is the
        // counter.
        int number = std::stoi(line.substr(line.rfind(' ') + 1));
        EXPECT_GT(number, previous);
        previous = number;
    }
}

TEST(DailyFileSink, ColourFollowsTheSameRuleAsTheConsole) {
    test::ScratchDir dir;
    auto sink = open_sink(dir, 128'000, true);
    ASSERT_TRUE(sink);
    sink->log(event(noon_march_5, "hello"));
    sink->shutdown();
    EXPECT_EQ(dir.read("vestibar.log.2024-03-05"),
              "\x1b[2m2024-03-05T12:00:00.000000Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mvestibar:\x1b[0m hello\n");
}

TEST(DailyFileSink, CreatesMissingDirectoriesAndReportsAFileThatCannotBeCreated) {
    test::ScratchDir dir;
    auto nested = DailyFileSink::open(dir.path() / "logs/deep/vestibar.log", false, {.clock = [] { return noon_march_5; }});
    ASSERT_TRUE(nested.ok()) << nested.error();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "logs/deep/vestibar.log.2024-03-05"));

    // An ordinary file stands where a directory is needed, so opening fails whatever rights the
    // user has.
    dir.write("plain-file", "");
    auto blocked = DailyFileSink::open(dir.path() / "plain-file/vestibar.log", false);
    ASSERT_FALSE(blocked.ok());
    // No clock is injected here, so the date in the name is today's, and the expected text stops
    // at the dot before it.
    EXPECT_NE(blocked.error().find("plain-file/vestibar.log."), std::string::npos) << blocked.error();
}

TEST(BoundedQueue, RefusesNewItemsWhenFullOrClosed) {
    BoundedQueue<int> queue(2);
    EXPECT_TRUE(queue.try_push(1));
    EXPECT_TRUE(queue.try_push(2));
    EXPECT_FALSE(queue.try_push(3));
    EXPECT_EQ(queue.pop_all(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(queue.try_push(4));
    // Closing refuses new items but keeps those already queued: 4 can still be fetched, and the
    // next call returns an empty list.
    queue.close();
    EXPECT_FALSE(queue.try_push(5));
    EXPECT_EQ(queue.pop_all(), (std::vector<int>{4}));
    EXPECT_TRUE(queue.pop_all().empty());
}

}  // namespace
}  // namespace vestibar::logging
