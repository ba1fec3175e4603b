// What a client is told when an upstream call fails: the same on every path that calls the upstream.
#pragma once

#include "error/error.hpp"
#include "upstream/http_client.hpp"

namespace vestibar {

// "Failed to call upstream: ..." when no reply head came (unreachable, refused, timed out), "Failed to
// read upstream response: ..." when its body broke off; either is a 502.
Error upstream_error(const upstream::Failure& failure);

}  // namespace vestibar
