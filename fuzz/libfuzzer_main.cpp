// Built once per target with VESTIBAR_FUZZ_TARGET naming its function.
#include "fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return vestibar::fuzz::VESTIBAR_FUZZ_TARGET(data, size);
}
