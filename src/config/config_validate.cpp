#include "config/config.hpp"

namespace vestibar {

std::optional<ConfigError> Config::validate(const Config& config) {
    if (config.server.bind.empty()) return ConfigError::validation("server.bind must not be empty");
    if (config.llm.endpoint.empty()) return ConfigError::validation("llm.endpoint must not be empty");
    // Written as "not inside" so that a NaN threshold is refused too.
    const float threshold = config.routing.confidence_threshold;
    if (!(threshold >= 0.0f && threshold <= 1.0f))
        return ConfigError::validation("routing.confidence_threshold must be between 0.0 and 1.0");
    if (config.image_pipeline.max_dimension == 0)
        return ConfigError::validation("image_pipeline.max_dimension must be greater than 0");
    const auto quality = config.image_pipeline.jpeg_quality;
    if (quality < 1 || quality > 100)
        return ConfigError::validation("image_pipeline.jpeg_quality must be between 1 and 100");
    // A client limit of zero would close every connection before its first request could arrive.
    const auto& server = config.server;
    if (server.client_header_timeout_secs == 0)
        return ConfigError::validation("server.client_header_timeout_secs must be greater than 0");
    if (server.client_body_timeout_secs == 0)
        return ConfigError::validation("server.client_body_timeout_secs must be greater than 0");
    if (server.client_idle_timeout_secs == 0)
        return ConfigError::validation("server.client_idle_timeout_secs must be greater than 0");
    return std::nullopt;
}

}  // namespace vestibar
