/*
 * Takes lines from logging threads through a bounded queue and lets one writer thread put them
 * into a file per UTC day. The day's file is opened before the thread starts, and from then on the
 * thread alone touches it until shutdown has joined it. Counters under progress_mutex_ link the
 * two sides: flush_ waits until the handled count reaches the queued count it saw.
 */
#include "log/log_file_sink.hpp"

#include <cerrno>
#include <system_error>

#include "log/log_format.hpp"

namespace vestibar::logging {
namespace {

std::chrono::sys_days utc_day(std::chrono::system_clock::time_point time) {
    return std::chrono::floor<std::chrono::days>(time);
}

}  // namespace

DailyFileSink::DailyFileSink(std::filesystem::path name, bool colour, std::size_t capacity)
    : name_(std::move(name)), colour_(colour), queue_(capacity) {}

Result<std::shared_ptr<DailyFileSink>, std::string> DailyFileSink::open(std::filesystem::path name, bool colour,
                                                                        FileSinkOptions options) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(name, ec);
    if (ec) return fail(ec.message());
    // Plain new because the constructor is private and out of make_shared's reach.
    std::shared_ptr<DailyFileSink> sink(new DailyFileSink(std::move(absolute), colour, options.capacity));
    if (!sink->open_day(utc_day(options.clock()))) return fail(sink->open_error_);
    // The thread gets a raw pointer, since a shared one would keep the sink alive and its
    // destructor, which joins the thread, would never run.
    sink->writer_ = std::thread([raw = sink.get()] { raw->write_loop(); });
    return sink;
}

DailyFileSink::~DailyFileSink() { shutdown(); }

void DailyFileSink::shutdown() {
    std::call_once(shutdown_once_, [this] {
        // Closing comes before joining: pop_all returns an empty batch, which ends write_loop,
        // only once the queue is closed and drained.
        queue_.close();
        if (writer_.joinable()) writer_.join();
        if (file_) std::fclose(file_);
        file_ = nullptr;
        std::lock_guard lock(progress_mutex_);
        stopped_ = true;
        progress_.notify_all();
    });
}

std::uint64_t DailyFileSink::dropped() const {
    std::lock_guard lock(progress_mutex_);
    return dropped_;
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    bool accepted = queue_.try_push({utc_day(msg.time), format_line(msg, colour_, std::nullopt)});
    // Counted after the push, so the writer may handle a line before it appears in queued_. That
    // is why flush_ compares with >=.
    std::lock_guard lock(progress_mutex_);
    ++(accepted ? queued_ : dropped_);
}

void DailyFileSink::flush_() {
    std::unique_lock lock(progress_mutex_);
    auto target = queued_;
    progress_.wait(lock, [&] { return stopped_ || handled_ >= target; });
}

bool DailyFileSink::open_day(std::chrono::sys_days day) {
    if (file_) std::fclose(file_);
    day_ = day;
    auto path = name_;
    path += "." + format_utc_date(day);
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    // Append mode lets a restart on the same day continue the existing file.
    file_ = std::fopen(path.c_str(), "ae");
    if (!file_) open_error_ = std::error_code(errno, std::generic_category()).message() + ": " + path.string();
    return file_ != nullptr;
}

void DailyFileSink::write_loop() {
    while (true) {
        auto lines = queue_.pop_all();
        if (lines.empty()) break;
        for (const auto& line : lines) {
            // A line stamped just before midnight can arrive after one stamped just after it; it stays in
            // the newer file rather than reopening the old one.
            if (line.day > day_ || !file_) open_day(std::max(line.day, day_));
            // With no file open the line is not written but still counts as handled, so flush_
            // cannot hang on it. The next line tries to open the file again.
            if (file_) std::fwrite(line.text.data(), 1, line.text.size(), file_);
        }
        if (file_) std::fflush(file_);
        std::lock_guard lock(progress_mutex_);
        handled_ += lines.size();
        progress_.notify_all();
    }
}

}  // namespace vestibar::logging
