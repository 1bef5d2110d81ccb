// The service's configuration record: every section of the YAML file with its keys. Zero values mean
// "not set"; each owning module decides what a zero value means for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/duration.h"
#include "logging/logging.h"

namespace qlv::config {

struct ServerConfig {
  long long port = 0;                     // server.port
  long long max_body_bytes = 0;           // server.max_body_bytes; 0: 16 MiB
  long long handler_threads = 0;          // server.handler_threads; 0: 8
  long long max_inflight_body_bytes = 0;  // server.max_inflight_body_bytes; 0: 64 MiB
};

struct PrometheusConfig {
  long long port = 0;    // metrics.prometheus.port
  bool enabled = false;  // metrics.prometheus.enabled
};

struct MetricsConfig {
  bool chainmonitoring = false;                // metrics.chainmonitoring
  std::optional<PrometheusConfig> prometheus;  // metrics.prometheus
};

struct ChainMonitoringConfig {
  std::string service;                     // chainmonitoring.service
  std::string spool_directory;             // chainmonitoring.spool_directory
  std::string spool_file_name;             // chainmonitoring.spool_file_name
  core::Duration flush_interval{0};        // chainmonitoring.flush_interval
  core::Duration aggregation_interval{0};  // chainmonitoring.aggregation_interval
  bool is_disabled = false;                // chainmonitoring.is_disabled
};

struct AMQPConfig {
  std::string url;                             // amqp.url
  std::string authentication;                  // amqp.authentication
  std::string credential;                      // amqp.credential
  std::string secret;                          // amqp.secret
  core::Duration send_timeout{0};              // amqp.send_timeout
  core::Duration receive_timeout{0};           // amqp.receive_timeout
  core::Duration accept_message_timeout{0};    // amqp.accept_message_timeout
  long long max_failures_until_reconnect = 0;  // amqp.max_failures_until_reconnect
  long long max_timeouts_until_reconnect = 0;  // amqp.max_timeouts_until_reconnect
  std::string identifier;                      // amqp.identifier
  bool debug_tls = false;                      // amqp.debug_tls
};

struct EnumerationFile {
  std::string name;             // enumerations.files[].name
  std::string qlv_type;         // enumerations.files[].qlv_type
  core::Duration frequency{0};  // enumerations.files[].frequency
};

struct Enumerations {
  std::string base_directory;          // enumerations.base_directory
  std::vector<EnumerationFile> files;  // enumerations.files
};

struct DatasetsConfig {
  std::string filepath;  // datasets.filepath
};

struct ServiceConfig {
  ServerConfig Server;
  std::optional<MetricsConfig> Metrics;
  logging::Config LoggingConfig;
  std::optional<config::ChainMonitoringConfig> ChainMonitoringConfig;
  AMQPConfig AMQP;
  config::Enumerations Enumerations;
  DatasetsConfig Datasets;
  std::vector<std::string> HVACs;
};

// Creates the empty record: every field zero, optional sections absent.
inline ServiceConfig NewServiceConfig() { return ServiceConfig{}; }

}  // namespace qlv::config
