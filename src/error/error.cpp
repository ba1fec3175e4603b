/*
 * Builds errors and renders them as a message, a debug text and a JSON reply. The factories store
 * a kind and a detail text, and the renderers look the kind up in one table for its name, prefix,
 * HTTP status and code. A configuration error also keeps its ConfigError, and an IO error its OS
 * code, because debug() needs more than the detail text.
 */
#include "error/error.hpp"

#include <fmt/format.h>

#include "base/quote.hpp"
#include "json/writer.hpp"

namespace vestibar {
namespace {

struct KindInfo {
    std::string_view name;
    std::string_view prefix;
    unsigned status;
    std::string_view code;
};

// Rows must stand in the order of Error::Kind: info() uses the enumerator's value as the index,
// with no bounds check.
constexpr KindInfo kKinds[] = {
    {"Config", "Configuration error: ", 500, "CONFIG_ERROR"},
    {"Http", "HTTP request error: ", 502, "HTTP_ERROR"},
    {"Json", "JSON error: ", 400, "JSON_ERROR"},
    {"Llm", "LLM inference error: ", 502, "LLM_ERROR"},
    {"Intent", "Intent classification error: ", 500, "INTENT_ERROR"},
    {"Image", "Image processing error: ", 422, "IMAGE_ERROR"},
    {"Io", "IO error: ", 500, "IO_ERROR"},
    {"Timeout", "Timeout error: ", 504, "TIMEOUT_ERROR"},
    {"InvalidRequest", "Invalid request: ", 400, "INVALID_REQUEST"},
    {"Upstream", "Upstream error: ", 502, "UPSTREAM_ERROR"},
    {"Routing", "Routing error: ", 500, "ROUTING_ERROR"},
    {"ToolExecution", "Tool execution error: ", 500, "TOOL_EXECUTION_ERROR"},
    {"Forbidden", "Forbidden: ", 403, "FORBIDDEN"},
};

const KindInfo& info(Error::Kind k) { return kKinds[static_cast<int>(k)]; }

}  // namespace

Error Error::config(ConfigError e) {
    Error r;
    r.kind_ = Kind::Config;
    // The text is taken before the move below empties `e`.
    r.detail_ = e.display();
    r.config_ = std::move(e);
    return r;
}

Error Error::http(std::string client_error) { return text(Kind::Http, std::move(client_error)); }
Error Error::json(std::string reader_error) { return text(Kind::Json, std::move(reader_error)); }

Error Error::io(int code, std::string message) {
    Error r = text(Kind::Io, std::move(message));
    r.os_code_ = code;
    // Code 0 gets no suffix, and debug() shows it in the Custom form.
    if (code != 0) r.detail_ += fmt::format(" (os error {})", code);
    return r;
}

Error Error::io_other(std::string message) { return io(0, std::move(message)); }

Error Error::text(Kind kind, std::string message) {
    Error r;
    r.kind_ = kind;
    r.detail_ = std::move(message);
    return r;
}

std::string Error::display() const { return std::string(info(kind_).prefix) + detail_; }

std::string Error::debug() const {
    const auto name = info(kind_).name;
    // A Config error made through text() holds no ConfigError and falls through to the quoted
    // detail at the end.
    if (kind_ == Kind::Config && config_) return fmt::format("{}({})", name, config_->debug());
    if (kind_ == Kind::Io) {
        if (os_code_ == 0) return fmt::format("Io(Custom {{ kind: Other, error: {} }})", debug_quote(detail_));
        // Cuts off the suffix io() added, since the code is printed separately: "denied (os error
        // 13)" gives code 13 and message "denied". Searching from the end spares a similar phrase
        // inside the message itself.
        auto message = detail_.substr(0, detail_.rfind(" (os error"));
        return fmt::format("Io(Os {{ code: {}, message: {} }})", os_code_, debug_quote(message));
    }
    return fmt::format("{}({})", name, debug_quote(detail_));
}

unsigned Error::status() const { return info(kind_).status; }
std::string_view Error::code() const { return info(kind_).code; }

std::string Error::body() const {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("error");
    w.begin_object();
    w.key("code");
    w.string(code());
    w.key("message");
    w.string(display());
    w.end_object();
    w.end_object();
    return out;
}

}  // namespace vestibar
