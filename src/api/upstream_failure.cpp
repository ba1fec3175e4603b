/*
 * Builds the error by stage: Send gets the calling prefix, other stages the reading one, then
 * failure.text.
 */
#include "api/upstream_failure.hpp"

namespace vestibar {

Error upstream_error(const upstream::Failure& failure) {
    if (failure.stage == upstream::Failure::Stage::Send)
        return Error::upstream("Failed to call upstream: " + failure.text);
    return Error::upstream("Failed to read upstream response: " + failure.text);
}

}  // namespace vestibar
