// One line of a server-sent event stream, read for its data: what the upstream's streams, the local model's
// and the tap all need.
#pragma once

#include <optional>
#include <string_view>

namespace vestibar {

// The data of a "data" field's line (its line end already cut): after "data:" and the one blank that may
// follow; a line that is "data" alone has empty data. Nothing for any other line (comments, "event:", "id:",
// the blank lines between events).
std::optional<std::string_view> sse_data(std::string_view line);

}  // namespace vestibar
