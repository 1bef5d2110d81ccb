// The configuration file through the layered loader (no environment variables).
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/loader.h"
#include "logging/logging.h"

// Every path the loader asks for yields the input itself, so the file system is never touched and
// the path below only names the layer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qlv::logging::ScopedCapture quiet(qlv::logging::Level::kPanic);
  const std::string text(reinterpret_cast<const char*>(data), size);
  const qlv::config::FileReader files = [&](const std::string&) -> qlv::core::Expected<std::string> {
    return text;
  };
  const std::string paths[] = {"/etc/vora/qlv_kwx.yml"};
  const qlv::config::EnvMapping mapping = qlv::config::NewEnvMapping();
  // An empty environment: no variable overrides what the file sets.
  const qlv::config::Environment env;
  qlv::config::ServiceConfig cfg;
  (void)qlv::config::LoadIntoMultiple(cfg, "qlv_kwx", files, paths, &mapping, &env);
  return 0;
}
