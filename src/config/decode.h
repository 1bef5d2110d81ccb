// Writes the merged key tree into the configuration record with weak typing.
#pragma once

#include <string_view>

#include "config/service_config.h"
#include "config/tree.h"
#include "core/error.h"

namespace qlv::config::detail {

// Integer text: optional sign, then decimal, or base 16/8/2 after "0x"/"0o"/"0b" (either case), or base 8
// after a leading "0". Errors: parsing "<text>": invalid syntax | value out of range.
core::Expected<long long> ParseInt(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
// Error: parsing "<text>": invalid syntax.
core::Expected<bool> ParseBool(std::string_view text);

// Decodes `tree` (a mapping) over `config`. Every field that fails is reported, the errors joined in
// field order; fields that decode are written either way.
core::Error Decode(const Node& tree, ServiceConfig& config);

}  // namespace qlv::config::detail
