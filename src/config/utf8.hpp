// UTF-8 validity: the configuration text must be UTF-8 before the YAML reader sees it.
#pragma once

#include <string_view>

namespace vestibar {

// Strict: no overlong forms, no UTF-16 surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view text);

}  // namespace vestibar
