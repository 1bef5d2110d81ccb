// The cross-check of a configuration set: what the service would load at start-up (configuration,
// datasets file, enumeration files), examined for combinations that load fine and still lose data.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/service_config.h"
#include "enumerations/enumeration_files.h"
#include "measurements/datasets.h"

namespace qlv::tools {

enum class Severity { kError, kWarning, kInfo };

std::string_view SeverityName(Severity s);

// One line of the report: where (file and field path inside it) and what is wrong.
struct Finding {
  Severity severity = Severity::kError;
  std::string file;
  std::string field;
  std::string message;
};

// "<severity> <file> <field>: <message>".
std::string FormatFinding(const Finding& f);

// One loaded enumeration file and the path it was read from.
struct LoadedEnumeration {
  std::string path;
  std::shared_ptr<const enumerations::EnumerationV1> file;
};

// Everything start-up loads, with the paths it came from.
struct LoadedSet {
  std::string configPath;
  config::ServiceConfig config;
  std::string datasetsPath;
  measurements::Datasets datasets;
  std::vector<LoadedEnumeration> enumerations;
};

// The paths of the enumeration files start-up loads for `kind`, in the order it loads them.
std::vector<std::string> EnumerationPaths(const config::Enumerations& config, std::string_view kind);

// Loads the set exactly as start-up does (all configuration layers, the datasets file with its
// validation, the enumeration files of kind "measurements"). Every failure is a finding of severity
// error; `set` holds what did load.
std::vector<Finding> LoadSet(const std::string& configPath, LoadedSet& set);

// Findings about the combination of datasets and enumerations:
//  - error: a dataset item that ends beyond its dataset's size_in_bytes (it never decodes);
//  - error: a field whose type can never take the value its item decodes to (always null);
//  - warning: a field that takes the decoded value only up to a limit (fails above it);
//  - warning: an enumeration field or bitfield member that no dataset item or ComStatus unit fills;
//  - warning: a value name produced by two datasets (which one wins is not fixed);
//  - info: a dataset item that no enumeration uses.
std::vector<Finding> CrossCheck(const LoadedSet& set);

// True when no finding is an error.
bool Passed(const std::vector<Finding>& findings);

}  // namespace qlv::tools
