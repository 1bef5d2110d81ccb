// Line forms of the logger: text (key=value) and JSON.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace qlv::logging {

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  std::string function;       // empty unless caller reporting is on
  std::string file;           // "path:line", empty unless caller reporting is on
  std::vector<Field> fields;  // sorted by key
};

enum class Form {
  kInitialText,  // text, time with whole seconds
  kText,         // text, RFC 3339 with milliseconds
  kJSON,
};

// "void ns::Cls::fn(int) const" -> "ns::Cls::fn".
std::string FunctionName(std::string_view signature);

// One line including the trailing newline.
std::string FormatLine(const Record& rec, Form form);

}  // namespace qlv::logging
