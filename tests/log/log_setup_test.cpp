/*
 * Checks the logging setup from filter text to written output: a filter is parsed, outputs are
 * installed with it, lines are logged through the target loggers, and the text that reached the
 * output is read back. The fixture owns a console sink that writes to a temporary file. Its
 * teardown calls shutdown(), because installed outputs are reached through free functions and
 * would otherwise outlast the test that set them. The tests of file output work in a scratch
 * directory instead.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "log/log_console_sink.hpp"
#include "log/log_format.hpp"
#include "log/log_setup.hpp"
#include "log/logging.hpp"
#include "support/log_capture.hpp"
#include "support/scratch_dir.hpp"

namespace vestibar::logging {
namespace {

// A console sink writing to a temporary file instead of stdout.
class ConsoleOutput {
public:
    ConsoleOutput() : file_(std::tmpfile()), sink_(std::make_shared<ConsoleSink>(file_, false)) {}
    ~ConsoleOutput() { std::fclose(file_); }
    std::shared_ptr<spdlog::sinks::sink> sink() const { return sink_; }
    std::string text() const {
        // The sink writes to this same stream, and C requires a flush or a reposition between
        // writing and reading.
        std::fflush(file_);
        std::string out;
        std::rewind(file_);
        // c is an int so that EOF stays distinct from a 0xFF byte.
        for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
        return out;
    }

private:
    // Declared before sink_, whose initializer already uses the open file.
    std::FILE* file_;
    std::shared_ptr<ConsoleSink> sink_;
};

class LogSetupTest : public testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the outputs go while the console's file
    // is still open.
    void TearDown() override { shutdown(); }

    void install_filter(std::string_view text) {
        auto filter = LogFilter::parse(text);
        // A failed ASSERT returns from this helper only; the test body would go on with nothing
        // installed.
        ASSERT_TRUE(filter);
        install_outputs(*filter, {console.sink()});
    }

    ConsoleOutput console;
};

TEST_F(LogSetupTest, EachTargetGetsItsLevelFromTheFilter) {
    // The bare "warn" covers targets without a directive of their own, so root info is dropped
    // while server debug passes.
    install_filter("vestibar::server=debug,warn");
    server().debug("server debug");
    server().trace("server trace");
    root().info("root info");
    root().warn("root warn");
    llm().error("llm error");

    auto text = console.text();
    EXPECT_NE(text.find(" DEBUG ThreadId("), std::string::npos) << text;
    EXPECT_NE(text.find("vestibar::server: server debug\n"), std::string::npos);
    EXPECT_EQ(text.find("server trace"), std::string::npos);
    EXPECT_EQ(text.find("root info"), std::string::npos);
    EXPECT_NE(text.find(" WARN ThreadId("), std::string::npos);
    EXPECT_NE(text.find("vestibar: root warn\n"), std::string::npos);
    EXPECT_NE(text.find("vestibar::llm: llm error\n"), std::string::npos);
}

TEST_F(LogSetupTest, CaptureSeesEverythingWhileTheOutputsKeepToTheFilter) {
    install_filter("info");
    {
        Capture capture;
        pipeline().debug("hidden from the console");
        pipeline().info("shown everywhere");
        EXPECT_TRUE(capture.has("vestibar::pipeline", "hidden from the console"));
        EXPECT_TRUE(capture.has("vestibar::pipeline", "shown everywhere"));
    }
    // With the capture ended, a debug line must still be stopped by the "info" filter.
    pipeline().debug("after capture");
    auto text = console.text();
    EXPECT_EQ(text.find("hidden from the console"), std::string::npos);
    EXPECT_EQ(text.find("after capture"), std::string::npos);
    EXPECT_NE(text.find("vestibar::pipeline: shown everywhere"), std::string::npos);
}

TEST_F(LogSetupTest, ShutdownTakesTheOutputsAway) {
    install_filter("trace");
    shutdown();
    intent().error("after shutdown");
    EXPECT_EQ(console.text(), "");
}

TEST_F(LogSetupTest, InstallingAgainReplacesTheEarlierOutputs) {
    install_filter("trace");
    ConsoleOutput second;
    install_outputs(*LogFilter::parse("trace"), {second.sink()});
    config().info("once");
    EXPECT_EQ(console.text(), "");
    EXPECT_NE(second.text().find("vestibar::config: once"), std::string::npos);
}

TEST_F(LogSetupTest, InstallWithAFileWritesItAndFlushesOnShutdown) {
    test::ScratchDir dir;
    auto name = (dir.path() / "vestibar.log").string();
    ASSERT_TRUE(install(*LogFilter::parse("vestibar::llm=trace"), name, false).ok());
    llm().trace("to the file");
    shutdown();

    auto date = format_utc_date(std::chrono::system_clock::now());
    // The file written is the given name followed by a dot and the UTC date.
    auto text = dir.read("vestibar.log." + date);
    EXPECT_TRUE(text.ends_with(" TRACE vestibar::llm: to the file\n")) << text;
    EXPECT_EQ(text.find("ThreadId"), std::string::npos);
}

TEST_F(LogSetupTest, InstallReportsALogFileThatCannotBeCreated) {
    test::ScratchDir dir;
    dir.write("not-a-directory", "");
    // A regular file stands where the path needs a directory, so creation fails whatever the
    // permissions.
    auto installed = install(*LogFilter::parse("info"), (dir.path() / "not-a-directory/x.log").string(), false);
    ASSERT_FALSE(installed.ok());
    EXPECT_FALSE(installed.error().empty());
}

}  // namespace
}  // namespace vestibar::logging
