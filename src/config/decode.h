// Writes the merged key tree into the configuration record with weak typing.
#pragma once

#include <string_view>

#include "config/service_config.h"
#include "config/tree.h"
#include "core/error.h"

namespace qlv::config::detail {

// Decodes `tree` (a mapping) over `config`. Every field that fails is reported, the errors joined in
// field order; fields that decode are written either way.
core::Error Decode(const Node& tree, ServiceConfig& config);

}  // namespace qlv::config::detail
