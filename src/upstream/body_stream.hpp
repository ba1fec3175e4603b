// A reply body read piece by piece off the connection its exchange holds; the connection goes back to
// the pool when the body has ended and nothing follows it, and is closed otherwise.
#pragma once

#include <memory>

#include "upstream/exchange.hpp"
#include "upstream/http_client.hpp"

namespace vestibar::upstream {

// `x`: an exchange whose head was read for Body::Pieces.
std::unique_ptr<BodyStream> stream_body(std::shared_ptr<Client::Impl> impl, Exchange x);

}  // namespace vestibar::upstream
