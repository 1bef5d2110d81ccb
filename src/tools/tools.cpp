/*
 * Reads the tool options from the command line and runs one operator tool in place of the service.
 * Run gives nothing when no tool is asked for, so the service starts; otherwise it handles
 * command-line errors, help and version first, then resolves the configuration path and runs
 * either the check or the decode. Both tools load the set through LoadSet: the check adds the
 * cross-check and prints every finding, while the decode refuses to run on any load error and then
 * passes the capture to DecodeMessage. Exit statuses are 0 on success, 1 for a failed check or a
 * non-2xx answer, and 2 for a command-line error.
 */
#include "tools/tools.h"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

#include "config/loader.h"
#include "rollingstock/rollingstock.h"
#include "tools/check.h"
#include "tools/decode.h"

namespace qlv::tools {

namespace {

// A captured message larger than this is refused: intake bodies are a few kilobytes.
constexpr std::size_t kMaxCaptureBytes = 64 << 20;

// Filled by parse: a repeated flag overwrites the earlier value, and only the first command-line
// error is kept.
struct Options {
  bool version = false;
  bool check = false;
  bool help = false;
  bool json = false;
  std::optional<std::string> decode;
  std::optional<std::string> config;
  std::string error;  // command-line error
};

std::string usage(std::string_view program, std::string_view service) {
  // Parsing an empty argument list gives the loader's default configuration path, which the usage
  // text shows.
  const config::FlagResult defaults = config::ParseFlags(program, service, {});
  return fmt::format(
      "Usage of {}:\n"
      "  -check\n"
      "    \tcheck the configuration, datasets and enumeration files, then exit\n"
      "  -config string\n"
      "    \tpath to the configuration file (default \"{}\")\n"
      "  -decode string\n"
      "    \tdecode a captured intake message (a file, or - for standard input), then exit\n"
      "  -json\n"
      "    \twith -decode: print JSON\n"
      "  -version\n"
      "    \tprint name, version and build date, then exit\n",
      program, defaults.config_path);
}

// Reads the options in the forms the configuration loader takes (-x, --x, -x=v, --x=v), up to the first
// argument that is not an option or "--". Gives nothing when no tool and no help is asked for.
std::optional<Options> parse(std::span<const std::string> args) {
  Options o;
  bool tool = false;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-", any word without a leading dash, and "--" each end the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    // Example: "--config=a.yml" gives two dashes, name "config" and value "a.yml"; "-decode x"
    // takes "x" from the next argument.
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;
    std::string name = arg.substr(dashes);
    ++i;
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Without "=", takeValue takes the next argument even when it starts with a dash, so "-decode
    // -json" decodes a file named "-json".
    auto takeValue = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i == args.size()) {
        if (o.error.empty()) o.error = "flag needs an argument: -" + name;
        return std::nullopt;
      }
      return args[i++];
    };
    if (name == "version") {
      o.version = tool = true;
    } else if (name == "check") {
      o.check = tool = true;
    } else if (name == "h" || name == "help") {
      o.help = tool = true;
    } else if (name == "json") {
      // -json and -config do not mark a tool, so with only these (or an unknown flag) parse gives
      // nothing and the service starts.
      o.json = true;
    } else if (name == "decode") {
      tool = true;
      o.decode = takeValue();
    } else if (name == "config") {
      o.config = takeValue();
    } else if (o.error.empty()) {
      o.error = "flag provided but not defined: -" + name;
    }
  }
  // A command-line error is returned inside the options only when some tool flag was also present.
  if (!tool) return std::nullopt;
  return o;
}

core::Expected<std::string> readCapture(const std::string& path) {
  std::string data;
  if (path == "-") {
    std::istreambuf_iterator<char> it(std::cin), end;
    // Reading stops one byte past the limit, so oversized input is detected without reading it
    // all; with 64 << 20 = 67108864 bytes it stops at 67108865.
    for (; it != end && data.size() <= kMaxCaptureBytes; ++it) data.push_back(*it);
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) return core::Unexpected(core::Errorf("open {}: cannot read the file", path));
    std::istreambuf_iterator<char> it(in), end;
    for (; it != end && data.size() <= kMaxCaptureBytes; ++it) data.push_back(*it);
  }
  if (data.size() > kMaxCaptureBytes)
    return core::Unexpected(core::Errorf("{}: larger than {} bytes", path, kMaxCaptureBytes));
  return data;
}

int runCheck(const std::string& configPath) {
  LoadedSet set;
  std::vector<Finding> findings = LoadSet(configPath, set);
  const std::vector<Finding> cross = CrossCheck(set);
  findings.insert(findings.end(), cross.begin(), cross.end());
  // Indexed by the Severity value, which follows declaration order: kError 0, kWarning 1, kInfo 2.
  int counts[3] = {0, 0, 0};
  for (const auto& f : findings) {
    std::cout << FormatFinding(f) << '\n';
    ++counts[static_cast<int>(f.severity)];
  }
  std::cout << fmt::format("{}: {} errors, {} warnings, {} infos\n", configPath, counts[0], counts[1],
                           counts[2]);
  std::cout.flush();
  return Passed(findings) ? 0 : 1;
}

int runDecode(const std::string& configPath, const std::string& capture, bool json) {
  LoadedSet set;
  const std::vector<Finding> findings = LoadSet(configPath, set);
  // Only errors are printed, to standard error; warnings from loading do not stop the decode and
  // are not shown.
  if (!Passed(findings)) {
    for (const auto& f : findings) {
      if (f.severity == Severity::kError) std::cerr << FormatFinding(f) << '\n';
    }
    return 1;
  }
  auto body = readCapture(capture);
  if (!body) {
    std::cerr << body.error().Text() << '\n';
    return 1;
  }
  // When the rolling stock number cannot be read, "0" is used so the decode still runs.
  auto number = rollingstock::GetRollingStockNumber();
  const DecodeResult result = DecodeMessage(set, *body, number ? *number : std::string("0"));
  std::cout << (json ? FormatJSON(result) : FormatText(result));
  std::cout.flush();
  // Exit 0 only for 2xx; e.g. the 500 from a handler that could not be built gives 1.
  return result.status >= 200 && result.status < 300 ? 0 : 1;
}

}  // namespace

std::optional<int> Run(const BuildInfo& build, std::span<const std::string> args) {
  // args[0] names the program in the usage text; with no arguments at all, the build name does.
  const std::string program = args.empty() ? std::string(build.name) : args[0];
  const auto options = parse(args.empty() ? args : args.subspan(1));
  if (!options) return std::nullopt;
  const Options& o = *options;
  if (!o.error.empty()) {
    // Errors come before help, so "-h -bogus" prints the error and gives 2.
    std::cerr << o.error << '\n' << usage(program, build.name);
    return 2;
  }
  if (o.help) {
    std::cerr << usage(program, build.name);
    return 0;
  }
  if (o.version) {
    std::cout << fmt::format("{} {} built on {}\n", build.name, build.version, build.buildDate);
    return 0;
  }
  // Without -config, the configuration loader's default path is used.
  const std::string configPath =
      o.config ? *o.config : config::ParseFlags(program, build.name, {}).config_path;
  // Help and version are handled before this, so they win over a -check -decode combination.
  if (o.check && o.decode) {
    std::cerr << "-check and -decode cannot be combined\n" << usage(program, build.name);
    return 2;
  }
  if (o.check) return runCheck(configPath);
  // o.decode has a value here: tool was set by version, check, help or decode, the first three
  // have returned, and a -decode without its argument set an error that returned 2.
  return runDecode(configPath, *o.decode, o.json);
}

}  // namespace qlv::tools
