/*
 * Forks and executes a child whose stdout and stderr go to files in a private temporary directory,
 * and follows it until it is reaped. Output is read back from those files, so a child that writes
 * a lot does not block on a full pipe. status_ is the state the methods share: while it is empty
 * the child has not been reaped, and once wait or kill fills it, no signal or waitpid goes to that
 * PID again, which the kernel may have given to another process.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vestibar::test {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Merges through a map so that a name appears once: inherited entries first, then the changes,
// which override or erase them. An inherited entry without '=' is dropped.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> vars;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals != std::string_view::npos) vars[std::string(text.substr(0, equals))] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

// The result points into `texts`, which must outlive it and stay unchanged. The closing null is
// the terminator execve needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

std::filesystem::path make_capture_dir() {
    // mkdtemp replaces the X's in place, so the pattern must be a writable string and holds the
    // real path afterwards.
    auto pattern = (std::filesystem::temp_directory_path() / "vestibar-process-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    return pattern;
}

int open_capture(const std::filesystem::path& path) {
    // Close-on-exec keeps the file out of programs that other threads start meanwhile. dup2 does
    // not copy the flag, so the child's 1 and 2 survive execve.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("open " + path.string() + ": " + std::strerror(errno));
    return fd;
}

}  // namespace

std::chrono::milliseconds scaled(std::chrono::milliseconds timeout) {
    const char* scale = std::getenv("VESTIBAR_TEST_TIMEOUT_SCALE");
    double factor = scale ? std::atof(scale) : 1.0;
    // atof gives 0 for text that is no number, so that falls back to 1 as well. A scale of 2.5
    // turns 2000 ms into 5000 ms.
    if (factor <= 0) factor = 1.0;
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(timeout.count()) * factor));
}

Process::Process(const ProcessSpec& launch) : capture_dir_(make_capture_dir()) {
    if (launch.argv.empty()) throw std::invalid_argument("ProcessSpec.argv is empty");
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls are allowed.
    auto argv_texts = launch.argv;
    auto env_texts = child_environment(launch.env);
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);
    std::string cwd = launch.cwd.string();
    int out_fd = open_capture(capture_dir_ / "stdout");
    int err_fd = open_capture(capture_dir_ / "stderr");
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const bool limit_files = launch.max_open_files.has_value();
    const rlimit file_limit{static_cast<rlim_t>(launch.max_open_files.value_or(0)),
                            static_cast<rlim_t>(launch.max_open_files.value_or(0))};

    pid_ = fork();
    if (pid_ == 0) {
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // Must follow the dup2 calls, which still need the originals. It leaves the program with
        // descriptors 0 to 2, so later counts show only what it opened itself.
        close_range(3, ~0U, 0);
        // _exit skips the exit handlers and stdio buffers copied from the parent. Status 126 marks
        // a failed setup step, 127 a failed execve.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (limit_files && setrlimit(RLIMIT_NOFILE, &file_limit) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Saved at once, since the close calls below can overwrite errno.
    int fork_error = errno;
    ::close(out_fd);
    ::close(err_fd);
    if (null_fd >= 0) ::close(null_fd);
    if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(fork_error)));
}

Process::~Process() {
    // kill() returns only after reaping, so the child can no longer write when its files are
    // removed.
    if (!status_) kill();
    std::error_code ignored;
    std::filesystem::remove_all(capture_dir_, ignored);
}

std::string Process::out() const { return read_file(capture_dir_ / "stdout"); }
std::string Process::err() const { return read_file(capture_dir_ / "stderr"); }

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The child is looked at before the clock, so a timeout of 0 still makes one check without
    // sleeping; wait_for_output relies on that.
    while (!status_) {
        int raw = 0;
        pid_t done = waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            // A child that exits with 3 gives 3; one ended by SIGKILL (9) gives 128 + 9 = 137.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        } else if (done < 0 && errno != EINTR) {
            throw std::runtime_error("waitpid: " + std::string(std::strerror(errno)));
        } else if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return status_;
}

void Process::signal(int signal_number) {
    if (!status_) ::kill(pid_, signal_number);
}

void Process::kill() {
    if (status_) return;
    ::kill(pid_, SIGKILL);
    int raw = 0;
    // A signal can interrupt the blocking wait; without the repeat the child would stay unreaped.
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

bool Process::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (out().find(text) != std::string::npos || err().find(text) != std::string::npos) return true;
        bool exited = wait(std::chrono::milliseconds(0)).has_value();
        // One more look after exit: the last write may have landed between the two checks.
        if (exited)
            return out().find(text) != std::string::npos || err().find(text) != std::string::npos;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ProcessResult run_process(const ProcessSpec& launch, std::chrono::milliseconds timeout) {
    Process process(launch);
    auto status = process.wait(timeout);
    // The local `status` stays empty although kill() fills the process's own, which is how the
    // caller tells a killed run from a finished one.
    if (!status) process.kill();
    return {status, process.out(), process.err()};
}

}  // namespace vestibar::test
