/*
 * Reads the rolling-stock identity from environment variables through an EnvCache. Each lookup
 * checks the cache under its lock, falls back to getenv, and keeps only values it finds. The
 * process-wide functions all go through one instance that is never destroyed.
 */
#include "rollingstock/rollingstock.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace qlv::rollingstock {

core::Expected<std::string> EnvCache::Lookup(const std::string& name) {
  std::lock_guard lock(mu_);
  if (const auto it = values_.find(name); it != values_.end()) return it->second;
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return core::Unexpected(ErrNotFound);
  return values_.emplace(name, value).first->second;
}

EnvCache& ProcessEnv() {
  static EnvCache* const env = new EnvCache();  // never destroyed: usable until the process ends
  return *env;
}

core::Expected<std::string> LookupEnv(const std::string& name) { return ProcessEnv().Lookup(name); }

core::Expected<std::string> GetRollingStockRSUType(EnvCache& env) {
  auto value = env.Lookup(kRSUTypeVariable);
  if (value) {
    // Casting through unsigned char keeps toupper defined for bytes above 127. An error passes
    // through unchanged.
    std::transform(value->begin(), value->end(), value->begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  return value;
}

core::Expected<std::string> GetRollingStockRSUType() { return GetRollingStockRSUType(ProcessEnv()); }

core::Expected<std::string> GetRollingStockNumber(EnvCache& env) { return env.Lookup(kRSUNumberVariable); }

core::Expected<std::string> GetRollingStockNumber() { return GetRollingStockNumber(ProcessEnv()); }

}  // namespace qlv::rollingstock
