/*
 * Supplies the values that the configuration structs take as member initializers, and converts
 * configured seconds into a bounded duration.
 */
#include "config/config.hpp"

#include <algorithm>

namespace vestibar {

std::string default_bind() { return "127.0.0.1:8080"; }
std::string default_upstream_url() { return "https://api.openai.com/v1"; }
// Each string becomes a RelayPath without an upstream of its own, so both prefixes go to
// server.upstream-url.
std::vector<RelayPath> default_relay_paths() { return {"/v1/responses", "/v1/messages"}; }
std::string default_llm_endpoint() { return "http://127.0.0.1:8081/v1/chat/completions"; }
std::string default_model() { return "qwen2-vl-7b-instruct-q4_k_m"; }
std::string default_ocr_engine() { return "tesseract"; }
std::vector<std::string> default_allowed_extensions() {
    return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
}
std::vector<std::string> default_ignored_directories() {
    return {"assets", "icons", "images", "img", "static", "public"};
}
std::vector<std::string> default_allowed_commands() {
    return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}
std::string default_cache_dir() { return ".cache/vestibar"; }
std::string default_log_level() { return "info"; }
std::string default_log_format() { return "pretty"; }

// The clamp comes before the conversion, which multiplies by 1000: the largest result is
// 315,360,000 s, or 315,360,000,000 ms, whatever number comes in.
std::chrono::milliseconds configured_seconds(std::uint64_t secs) {
    return std::chrono::seconds(std::min(secs, kMaxTimeLimitSecs));
}

}  // namespace vestibar
