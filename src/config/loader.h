// The layered configuration loader: the record's own values, YAML files, environment variables under the
// service prefix (QLV_KWX__AMQP__SEND_TIMEOUT sets amqp.send_timeout), then a fixed table of mapped
// variable names. Later layers override earlier ones key by key.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/service_config.h"
#include "core/error.h"

namespace qlv::config {

// Environment variable name -> key path ("AMQP_URL" -> "amqp.url").
using EnvMapping = std::map<std::string, std::string>;

// The service's mapping table: DISABLE_STDOUT, AMQP_URL, AMQP_CREDENTIAL, AMQP_SECRET,
// ENUMERATIONS_BASE_DIR, DATASETS_FILEPATH, CHAINMONITORING_DISABLED, PROMETHEUS_METRICS_PORT,
// PROMETHEUS_METRICS_ENABLED.
EnvMapping NewEnvMapping();

// Environment entries in the form "NAME=value".
using Environment = std::vector<std::string>;

// A copy of the process environment (environ).
Environment ProcessEnvironment();

// Reads a whole file by path; stands in for the operating system's files (for example in tests).
using FileReader = std::function<core::Expected<std::string>(const std::string& path)>;

// The outcome of reading the command line.
struct FlagResult {
  // false: the process must end now with exit_code after writing `output` to standard error
  // (0 after -h/-help, 2 after a command-line error).
  bool proceed = true;
  int exit_code = 0;
  // The configuration file: the -config value, or the default "/etc/vora/<service>.yml".
  std::string config_path;
  // Error line and usage text, for standard error.
  std::string output;
};

// Reads the option -config (also --config, -config=x, --config=x) from `args`, the arguments after the
// program name. Parsing stops at the first argument that is not an option or after "--". `program`
// names the program in the usage text.
FlagResult ParseFlags(std::string_view program, std::string_view service_name,
                      std::span<const std::string> args);

// Reads the command line (`args` as in main: args[0] is the program name), then loads the named file
// with LoadInto and the service name as prefix. A command-line error or -h ends the process (status 2 or
// 0) after printing to standard error, as ParseFlags describes. `env`: nullptr means the process
// environment.
core::Error LoadIntoForService(ServiceConfig& config, std::string_view service_name,
                               const EnvMapping& mapping, std::span<const std::string> args,
                               const Environment* env = nullptr);
core::Error LoadIntoForService(ServiceConfig& config, std::string_view service_name,
                               const EnvMapping& mapping, int argc, const char* const* argv);

// Loads one file; see LoadIntoMultiple.
core::Error LoadInto(ServiceConfig& config, std::string_view prefix, const std::string& path,
                     const EnvMapping* mapping, const Environment* env = nullptr);

// The layers, in order, each merged over the ones before:
//   1. `config` as it stands;
//   2. each path read through `files` (empty: the operating system's files) and parsed as YAML. When no
//      file loads, the errors are returned (joined; a single path's error as it is); when one loads, the
//      others' errors are dropped;
//   3. variables named "<PREFIX>__A__B" (prefix upper-cased, compared case-sensitively; an empty prefix
//      takes every variable) set key "a.b";
//   4. when `mapping` is given, each variable named in it sets its key.
// The result is decoded into `config`: exact key names first, else names differing only in case; unknown
// keys are ignored. On error `config` is left unchanged. `env`: nullptr means the process environment.
core::Error LoadIntoMultiple(ServiceConfig& config, std::string_view prefix, const FileReader& files,
                             std::span<const std::string> paths, const EnvMapping* mapping,
                             const Environment* env = nullptr);

}  // namespace qlv::config
