/*
 * Builds a configuration record from layers. YAML files are parsed into key trees and merged in
 * order; then environment variables become trees of the same shape, one layer for names under the
 * upper-cased prefix and one for a table of exact names. Each layer is merged over the tree before
 * it, and the final tree is decoded over a copy of the record, which replaces the caller's record
 * only when decoding succeeds. The service entry point first reads -config from the command line,
 * ending the process on -h or a bad option, then runs the same loading path.
 */
#include "config/loader.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "config/decode.h"
#include "config/files.h"
#include "config/tree.h"

extern char** environ;

namespace qlv::config {

namespace {

constexpr std::string_view kUsage = "path to the configuration file";

// For program "./svc" and default "/etc/vora/svc.yml" this gives "Usage of ./svc:", the line "
// -config string", then a tab-indented description ending in (default "/etc/vora/svc.yml").
std::string usageText(std::string_view program, const std::string& default_path) {
  return fmt::format("Usage of {}:\n  -config string\n    \t{} (default \"{}\")\n", program, kUsage,
                     default_path);
}

// The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values, which
// the C library does not accept; lower does the same.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps empty parts and always returns at least one: "a____b" split on "__" gives ["a", "", "b"],
// and an empty input gives [""].
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  for (;;) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      parts.emplace_back(s);
      return parts;
    }
    parts.emplace_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
}

// Layer 3: QLV_KWX__AMQP__SEND_TIMEOUT=10s -> amqp.send_timeout.
detail::Node prefixedLayer(std::string_view prefix, const Environment& env) {
  // With prefix "qlv_kwx" a name must begin with "QLV_KWX__" exactly, so "qlv_kwx__server__port"
  // is not taken; an empty prefix leaves `full` empty, and every name matches.
  const std::string full = prefix.empty() ? std::string() : upper(prefix) + "__";
  detail::Node layer = detail::Node::Map();
  for (const auto& entry : env) {
    const size_t eq = entry.find('=');
    // Entries without '=' carry no value and are skipped.
    if (eq == std::string::npos) continue;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (!name.starts_with(full)) continue;
    const std::string_view rest = name.substr(full.size());
    // A name that is only the prefix leaves no key path.
    if (rest.empty()) continue;
    // Only the key part is lower-cased and split on double underscores, so single underscores stay
    // inside a key: "AMQP__SEND_TIMEOUT" becomes ["amqp", "send_timeout"]. The value after the
    // first '=' is kept as text, even when empty.
    detail::SetPath(layer, split(lower(rest), "__"), entry.substr(eq + 1));
  }
  return layer;
}

// Layer 4: the mapped variable names.
detail::Node mappedLayer(const EnvMapping& mapping, const Environment& env) {
  detail::Node layer = detail::Node::Map();
  for (const auto& entry : env) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // Lookup uses the exact, case-sensitive variable name; the table's dotted path is split into
    // the key path.
    const auto it = mapping.find(entry.substr(0, eq));
    if (it == mapping.end()) continue;
    detail::SetPath(layer, split(it->second, "."), entry.substr(eq + 1));
  }
  return layer;
}

}  // namespace

EnvMapping NewEnvMapping() {
  return {
      {"DISABLE_STDOUT", "logging.disable_stdout"},
      {"AMQP_URL", "amqp.url"},
      {"AMQP_CREDENTIAL", "amqp.credential"},
      {"AMQP_SECRET", "amqp.secret"},
      {"ENUMERATIONS_BASE_DIR", "enumerations.base_directory"},
      {"DATASETS_FILEPATH", "datasets.filepath"},
      {"CHAINMONITORING_DISABLED", "chainmonitoring.is_disabled"},
      {"PROMETHEUS_METRICS_PORT", "metrics.prometheus.port"},
      {"PROMETHEUS_METRICS_ENABLED", "metrics.prometheus.enabled"},
  };
}

Environment ProcessEnvironment() {
  Environment env;
  // A null environ gives an empty list.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

FlagResult ParseFlags(std::string_view program, std::string_view service_name,
                      std::span<const std::string> args) {
  FlagResult result;
  result.config_path = fmt::format("/etc/vora/{}.{}", service_name, "yml");
  const std::string usage = usageText(program, result.config_path);
  // Every failure sets status 2 and puts its error line before the usage text; the lambda returns
  // a copy of `result`, so each caller returns it at once.
  const auto fail = [&](std::string line) {
    result.proceed = false;
    result.exit_code = 2;
    result.output = line + "\n" + usage;
    return result;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or any argument not starting with '-' ends parsing; the arguments after it are
    // left unread, options or not.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    // After the dashes, "---config" leaves "-config" and "-=x" leaves "=x"; both are rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    std::optional<std::string> value;
    // The inline form splits at the first '='; "-config=" yields an empty path and is accepted.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "config") {
      // The help check runs after the '=' split, so "-h=1" also prints usage and exits with 0.
      if (name == "h" || name == "help") {
        result.proceed = false;
        result.exit_code = 0;
        result.output = usage;
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i == args.size()) return fail("flag needs an argument: -config");
      // The next argument is taken as the value even when it starts with '-'.
      value = args[i++];
    }
    // A repeated -config overwrites the earlier value, so the last one wins.
    result.config_path = *value;
  }
  return result;
}

core::Error LoadIntoForService(ServiceConfig& config, std::string_view service_name,
                               const EnvMapping& mapping, std::span<const std::string> args,
                               const Environment* env) {
  // With no arguments the service name stands in as the program name, and no flags are read.
  const std::string program = args.empty() ? std::string(service_name) : args[0];
  const FlagResult flags = ParseFlags(program, service_name, args.empty() ? args : args.subspan(1));
  if (!flags.proceed) {
    std::fputs(flags.output.c_str(), stderr);
    std::fflush(stderr);
    std::exit(flags.exit_code);
  }
  return LoadInto(config, service_name, flags.config_path, &mapping, env);
}

core::Error LoadIntoForService(ServiceConfig& config, std::string_view service_name,
                               const EnvMapping& mapping, int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Copies argv into strings so both overloads share one path; `env` stays nullptr, meaning the
  // process environment.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return LoadIntoForService(config, service_name, mapping, args);
}

core::Error LoadInto(ServiceConfig& config, std::string_view prefix, const std::string& path,
                     const EnvMapping* mapping, const Environment* env) {
  // The one-element array supplies the span, and the empty FileReader selects ReadFile.
  const std::string paths[] = {path};
  return LoadIntoMultiple(config, prefix, FileReader{}, paths, mapping, env);
}

core::Error LoadIntoMultiple(ServiceConfig& config, std::string_view prefix, const FileReader& files,
                             std::span<const std::string> paths, const EnvMapping* mapping,
                             const Environment* env) {
  // Layer 1 is `config` itself: the decode below writes only the keys the other layers set.
  detail::Node tree = detail::Node::Map();

  std::vector<core::Error> fileErrors;
  bool loaded = false;
  for (const auto& path : paths) {
    // Read and parse failures are collected, and the next path is still tried.
    auto text = files ? files(path) : ReadFile(path);
    if (!text) {
      fileErrors.push_back(text.error());
      continue;
    }
    auto layer = detail::ParseYAMLTree(*text, path);
    if (!layer) {
      fileErrors.push_back(layer.error());
      continue;
    }
    detail::Merge(tree, *layer);
    loaded = true;
  }
  // Errors count only when no file loaded; with no paths at all, fileErrors is empty and the
  // environment alone is loaded.
  if (!loaded && !fileErrors.empty()) {
    return fileErrors.size() == 1 ? fileErrors.front() : core::Join(std::move(fileErrors));
  }

  // The process environment is copied only when the caller passes none.
  const Environment processEnv = env ? Environment{} : ProcessEnvironment();
  const Environment& environment = env ? *env : processEnv;
  detail::Merge(tree, prefixedLayer(prefix, environment));
  // The mapped layer is merged last, so a mapped variable overrides a prefixed one for the same
  // key whatever their order in the environment.
  if (mapping) detail::Merge(tree, mappedLayer(*mapping, environment));

  // Decode writes every field that converts even when others fail, so it works on a copy, and
  // `config` is replaced only after the whole decode succeeds.
  ServiceConfig result = config;
  if (core::Error err = detail::Decode(tree, result)) return err;
  config = std::move(result);
  return {};
}

}  // namespace qlv::config
