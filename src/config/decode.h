// Writes the merged key tree into the configuration record with weak typing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/service_config.h"
#include "config/tree.h"
#include "core/error.h"

namespace qlv::config::detail {

// Decodes `tree` (a mapping) over `config`. Every field that fails is reported, the errors joined in
// field order; fields that decode are written either way.
core::Error Decode(const Node& tree, ServiceConfig& config);

// Every key the decoder knows, as "section.key" paths ("logging.log_files[].filename") with the value
// kind ("string", "int", "bool", "duration", "list of string"), in decoding order. Sections themselves
// are not listed.
struct KeyInfo {
  std::string path;
  std::string kind;
};
std::vector<KeyInfo> KeyPaths();

}  // namespace qlv::config::detail
