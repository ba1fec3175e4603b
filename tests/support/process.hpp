// Runs a child process (usually build/vestibar) for process-level tests: its own arguments,
// environment changes and working directory, stdout and stderr captured to files that can be read
// while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestibar::test {

struct ProcessSpec {
    // argv[0] is the program to run (a path, not looked up in PATH).
    std::vector<std::string> argv;
    // On top of this process's environment: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> env;
    // Empty: this process's working directory.
    std::filesystem::path cwd;
    // When set, the child's limit of open file descriptors (soft and hard).
    std::optional<std::uint64_t> max_open_files;
};

// A timeout multiplied by VESTIBAR_TEST_TIMEOUT_SCALE (default 1), for slow machines.
std::chrono::milliseconds scaled(std::chrono::milliseconds timeout);

class Process {
public:
    // Starts the child with stdin from /dev/null. Throws std::runtime_error when it cannot be started;
    // a program that cannot be executed exits with status 127.
    explicit Process(const ProcessSpec& launch);
    // Kills the child if it still runs, reaps it and removes the capture files.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // Everything written so far.
    std::string out() const;
    std::string err() const;

    // The exit status, or 128 + the signal number when a signal ended it; nullopt while it still runs
    // after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void signal(int signal_number);
    // SIGKILL and reap.
    void kill();
    // Until stdout or stderr holds `text`; false when the child exits or the time runs out first.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path capture_dir_;
};

struct ProcessResult {
    // nullopt: still running at the timeout, then killed.
    std::optional<int> status;
    std::string out;
    std::string err;
};

// Runs the child to its end, killing it after `timeout`.
ProcessResult run_process(const ProcessSpec& launch, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vestibar::test
