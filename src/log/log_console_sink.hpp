// The console sink: each event written to standard output as one line, right away, from the
// emitting thread.
#pragma once

#include <cstdio>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace vestibar::logging {

class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // `out` is not owned; tests pass a temporary file instead of stdout.
    ConsoleSink(std::FILE* out, bool colour) : out_(out), colour_(colour) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    std::FILE* out_;
    bool colour_;
};

}  // namespace vestibar::logging
