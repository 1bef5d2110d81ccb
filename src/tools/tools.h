// The operator tools of the binary: -version, -check and -decode, and the usage text that lists them.
// They run instead of the service and need neither the train's identity nor a broker.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qlv::tools {

struct BuildInfo {
  std::string_view name;
  std::string_view version;
  std::string_view buildDate;
};

// When the command line (`args` as in main: args[0] is the program name) asks for a tool or for the
// usage (-h, -help), runs it, writing to standard output and error, and gives the exit status:
//   -version                      name, version and build date; 0
//   -check [-config FILE]         cross-check of the configuration set; 0 without errors, 1 otherwise
//   -decode FILE|- [-json] [-config FILE]
//                                 a captured intake body decoded as a dispatch would; 0 when the intake
//                                 would answer 2xx, 1 otherwise
// A command-line error gives 2. Without any of these options: nothing, the service starts.
std::optional<int> Run(const BuildInfo& build, std::span<const std::string> args);

}  // namespace qlv::tools
