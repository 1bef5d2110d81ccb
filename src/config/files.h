// Whole-file reads with the operating system's error texts ("open /x/y.yml: no such file or directory").
#pragma once

#include <string>

#include "core/error.h"

namespace qlv::config {

// Reads the whole file at `path`. Errors name the failed operation and the path: "open <path>: <reason>"
// or "read <path>: <reason>" (for example "read /etc: is a directory").
core::Expected<std::string> ReadFile(const std::string& path);

}  // namespace qlv::config
