// The built program run as a user runs it: command line, exit status, what lands on stdout and stderr,
// and the log file.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"

namespace vestibar {
namespace {

using test::ProcessResult;
using test::ScratchDir;

// An address the server refuses to build from, so that start-up runs to its end and the process exits.
constexpr const char* unbindable = "server:\n  bind: \"not-an-address\"\n";

// A newline at the end adds no empty line: "a\n" is one line and empty text is none. The tests
// that demand exactly one line on stderr rely on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class StartupProcess : public testing::Test {
protected:
    // Runs build/vestibar in the scratch directory, with the per-user configuration directory pointed
    // into it so that no configuration of the machine's user is found. NO_COLOR is on unless the test
    // sets it otherwise.
    ProcessResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
        args.insert(args.begin(), VESTIBAR_BINARY);
        std::map<std::string, std::optional<std::string>> full{{"HOME", (dir.path() / "home").string()},
                                                               {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()},
                                                               {"NO_COLOR", "1"}};
        // Assigning replaces the defaults above, where insert would keep them. A value of nullopt
        // takes the variable out of the child's environment, which differs from setting it to an
        // empty string.
        for (auto& [name, value] : env) full[name] = value;
        // The limit is only a backstop, as each run here is expected to end by itself: on a flag,
        // an error in its input or the refused address.
        return test::run_process({args, full, dir.path()}, test::scaled(std::chrono::seconds(20)));
    }

    // Everything written to files whose names start with `prefix` (a day's file, or two around midnight).
    std::string log_files(const std::filesystem::path& folder, const std::string& prefix) const {
        std::string text;
        // A missing folder reads as no text, since directory_iterator would throw on it.
        if (!std::filesystem::exists(dir.path() / folder)) return text;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() / folder))
            if (entry.path().filename().string().starts_with(prefix))
                text += dir.read((folder / entry.path().filename()).string());
        return text;
    }

    ScratchDir dir;
};

TEST_F(StartupProcess, VersionAndHelpGoToStdout) {
    // No configuration has been written at this point, and neither flag may need one.
    auto version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "vestibar 0.1.0\n");
    EXPECT_EQ(version.err, "");

    auto help = run({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Local LLM preprocessor - guards the boundary between workspace and remote inference APIs"),
              std::string::npos);
    EXPECT_EQ(help.err, "");
}

TEST_F(StartupProcess, CommandLineErrorsExitWithTwo) {
    // An unknown option, an option without its value and a stray argument. All exit with 2, which
    // sets them apart from the 1 of configuration and server errors.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"}, {"--config"}, {"stray"}}) {
        auto result = run(args);
        EXPECT_EQ(result.status, 2) << args[0];
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("Usage: vestibar [OPTIONS]"), std::string::npos) << result.err;
    }
}

TEST_F(StartupProcess, MissingConfigurationIsOneErrorLineAndNothingLogged) {
    // With a system-wide file present, the run could find a configuration after all and the
    // expected error would not come.
    if (std::filesystem::exists(kSystemConfigFile))
        GTEST_SKIP() << "this machine has " << kSystemConfigFile << " (the package is installed)";
    auto result = run({"-c", "missing.yaml"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    auto lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_TRUE(lines[0].starts_with("Error: NotFound(\"")) << lines[0];
    EXPECT_NE(lines[0].find("missing.yaml"), std::string::npos);
}

TEST_F(StartupProcess, InvalidConfigurationLogsNothing) {
    // An empty address is refused when the configuration is validated, before logging starts, so
    // stdout stays empty. The address in `unbindable` passes validation and fails only later,
    // after the start lines.
    dir.write("vestibar.yaml", "server:\n  bind: \"\"\n");
    auto result = run({});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    auto lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0], "Error: Validation(\"server.bind must not be empty\")");
}

TEST_F(StartupProcess, LogsTheTwoStartLinesBeforeAServerError) {
    dir.write("conf/my.yaml", unbindable);
    auto result = run({"--config", "conf/my.yaml"});
    EXPECT_EQ(result.status, 1);
    auto out = lines_of(result.out);
    // Further lines may follow before the server gives up, so only the first two are fixed. They
    // are compared by their ends because a timestamp comes first.
    ASSERT_GE(out.size(), 2u) << result.out;
    EXPECT_TRUE(out[0].ends_with(" INFO ThreadId(01) vestibar: Starting VESTIBAR v0.1.0")) << out[0];
    // The path appears as it was given, not made absolute.
    EXPECT_TRUE(out[1].ends_with(" INFO ThreadId(01) vestibar: Configuration loaded from: \"conf/my.yaml\"")) << out[1];
    auto err = lines_of(result.err);
    ASSERT_EQ(err.size(), 1u) << result.err;
    EXPECT_TRUE(err[0].starts_with("Error: ")) << err[0];
}

TEST_F(StartupProcess, CommandLineLevelOverridesTheConfiguration) {
    dir.write("vestibar.yaml", std::string(unbindable) + "logging:\n  level: warn\n");
    // The baseline: at "warn" the start lines, which are INFO, are hidden, so their appearance
    // below is due to the option.
    EXPECT_EQ(run({}).out.find("Starting VESTIBAR"), std::string::npos);
    EXPECT_NE(run({"-l", "debug"}).out.find("Starting VESTIBAR"), std::string::npos);
    EXPECT_NE(run({"-l", "vestibar=trace,info"}).out.find("Starting VESTIBAR"), std::string::npos);
    // A target name, not a level: every vestibar target is hidden.
    EXPECT_EQ(run({"-l", "verbose"}).out, "");
    // Does not parse: "info" instead, without a word about it.
    auto fallback = run({"-l", "vestibar=loud"});
    EXPECT_NE(fallback.out.find("Starting VESTIBAR"), std::string::npos);
    // The one line is the server's error about the address; a complaint about the filter would
    // make it two.
    EXPECT_EQ(lines_of(fallback.err).size(), 1u) << fallback.err;
}

TEST_F(StartupProcess, ColourUnlessNoColorIsSetAndNonEmpty) {
    dir.write("vestibar.yaml", std::string(unbindable) + "logging:\n  file: colour.log\n");
    auto plain = run({}, {{"NO_COLOR", "1"}});
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
    // The log file follows the same setting as stdout. The dot at the end of the prefix stands
    // before the date in the file's name.
    EXPECT_EQ(log_files(".", "colour.log.").find('\x1b'), std::string::npos);

    // Both cases override the "1" that run() sets by default. The map is sorted by key, so "empty"
    // runs before "unset".
    for (const auto& [name, value] : std::map<std::string, std::optional<std::string>>{{"unset", std::nullopt},
                                                                                       {"empty", ""}}) {
        // Coloured lines left by the previous run would otherwise satisfy the check for this one.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("colour.log.")) std::filesystem::remove(entry.path());
        auto coloured = run({}, {{"NO_COLOR", value}});
        EXPECT_NE(coloured.out.find("\x1b["), std::string::npos) << name;
        EXPECT_NE(log_files(".", "colour.log.").find("\x1b["), std::string::npos) << name;
    }
}

TEST_F(StartupProcess, LogFileIsNamedByTheUtcDateRelativeToTheWorkingDirectory) {
    // The test does not create "logs"; the program has to.
    dir.write("vestibar.yaml", std::string(unbindable) + "logging:\n  file: logs/vestibar.log\n");
    auto result = run({});
    EXPECT_EQ(result.status, 1);
    auto text = log_files("logs", "vestibar.log.");
    auto lines = lines_of(text);
    ASSERT_GE(lines.size(), 2u) << text;
    EXPECT_TRUE(lines[0].ends_with("Z  INFO vestibar: Starting VESTIBAR v0.1.0")) << lines[0];
    // The file is named by the date its lines carry.
    auto date = lines[0].substr(0, 10);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "logs" / ("vestibar.log." + date)));
}

TEST_F(StartupProcess, NoLogFileUnlessConfigured) {
    dir.write("vestibar.yaml", unbindable);
    run({});
    // This also shows that the run creates neither of the directories named by HOME and
    // XDG_CONFIG_HOME.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_TRUE(entry.path().filename() == "vestibar.yaml") << entry.path();
}

TEST_F(StartupProcess, LogFileThatCannotBeCreatedStopsStartUp) {
    // A regular file stands where the log's folder would have to be, so opening the log fails
    // whatever the user's permissions are.
    dir.write("blocker", "");
    dir.write("vestibar.yaml", std::string(unbindable) + "logging:\n  file: blocker/vestibar.log\n");
    auto result = run({});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("initializing rolling file appender failed")) << result.err;
    // Not even the start lines appear, so the log file must be opened before the first line is
    // logged.
    EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace vestibar
