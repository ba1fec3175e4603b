// The log file: "<name>.YYYY-MM-DD" by the UTC date, a new file after each UTC midnight, written by
// its own thread so that logging never waits for the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "base/result.hpp"
#include "log/bounded_queue.hpp"

namespace vestibar::logging {

struct FileSinkOptions {
    // Lines waiting for the writer; beyond this, new lines are dropped.
    std::size_t capacity = 128'000;
    // Gives the date of the file opened at start; each line then goes to the file of its own date.
    std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
};

class DailyFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    // Opens today's file at once (creating missing parent directories), so that a file that cannot be
    // created is reported here; the error is the operating system's text.
    static Result<std::shared_ptr<DailyFileSink>, std::string> open(std::filesystem::path name, bool colour,
                                                                    FileSinkOptions options = {});
    ~DailyFileSink() override;
    DailyFileSink(const DailyFileSink&) = delete;
    DailyFileSink& operator=(const DailyFileSink&) = delete;

    // Writes every line still queued, closes the file and ends the writer thread. Lines logged later
    // are dropped. Safe to call more than once.
    void shutdown();

    // Lines refused because the queue was full or the sink was shut down.
    std::uint64_t dropped() const;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    // Waits until the writer has handled every line queued so far.
    void flush_() override;

private:
    struct Line {
        std::chrono::sys_days day;
        std::string text;
    };

    DailyFileSink(std::filesystem::path name, bool colour, std::size_t capacity);
    bool open_day(std::chrono::sys_days day);
    void write_loop();

    const std::filesystem::path name_;
    const bool colour_;
    BoundedQueue<Line> queue_;

    // Owned by the writer thread once it runs.
    std::FILE* file_ = nullptr;
    std::chrono::sys_days day_{};
    std::string open_error_;

    mutable std::mutex progress_mutex_;
    std::condition_variable progress_;
    std::uint64_t queued_ = 0;
    std::uint64_t handled_ = 0;
    std::uint64_t dropped_ = 0;
    bool stopped_ = false;

    std::once_flag shutdown_once_;
    std::thread writer_;
};

}  // namespace vestibar::logging
