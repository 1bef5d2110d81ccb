// The rolling-stock unit's identity, read from the process environment.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "core/error.h"

namespace qlv::rollingstock {

inline const core::Error ErrNotFound = core::Error::New("environment variable not found");

// Environment variables, read once each. A variable that is present (an empty value counts as present) is
// kept and never read again; an absent one is looked up afresh every time. Safe for concurrent use: one
// lock is held for the whole lookup, including the read of the environment.
class EnvCache {
 public:
  // The variable's value, or ErrNotFound.
  core::Expected<std::string> Lookup(const std::string& name);

 private:
  // Shared, guarded by mu_
  std::mutex mu_;
  std::unordered_map<std::string, std::string> values_;
};

// The process-wide cache, alive from program start.
EnvCache& ProcessEnv();

// ProcessEnv().Lookup(name).
core::Expected<std::string> LookupEnv(const std::string& name);

inline constexpr const char* kRSUTypeVariable = "VORA_RSU_TYPE";
inline constexpr const char* kRSUNumberVariable = "VORA_RSU_NR";

// The train type (VORA_RSU_TYPE) in upper case, or ErrNotFound.
core::Expected<std::string> GetRollingStockRSUType();
core::Expected<std::string> GetRollingStockRSUType(EnvCache& env);

// The rolling-stock number (VORA_RSU_NR) exactly as given, or ErrNotFound.
core::Expected<std::string> GetRollingStockNumber();
core::Expected<std::string> GetRollingStockNumber(EnvCache& env);

}  // namespace qlv::rollingstock
