// qlv_kwx: entry point. Checks the train's identity, wires the subsystems together in their fixed order,
// waits for SIGINT or SIGTERM and shuts down in order. Only wiring lives here.
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "amqp/connection.h"
#include "chainmonitoring/spooler.h"
#include "config/loader.h"
#include "config/service_config.h"
#include "core/context.h"
#include "core/limits.h"
#include "core/wait_group.h"
#include "enumerations/enumeration_files.h"
#include "http/server.h"
#include "intake/handler.h"
#include "logging/logging.h"
#include "measurements/datasets.h"
#include "measurements/operational_mode.h"
#include "measurements/service.h"
#include "metrics/metrics.h"
#include "metrics/serve.h"
#include "rollingstock/rollingstock.h"
#include "sdnotify/notify.h"
#include "tools/tools.h"

namespace {

constexpr char kServiceName[] = "qlv_kwx";
constexpr char kVersion[] = QLV_VERSION;
constexpr char kBuildDate[] = QLV_BUILD_DATE;
constexpr char kEnumerationKind[] = "measurements";

namespace log = qlv::logging;
using qlv::core::Error;

// Blocks SIGINT and SIGTERM in every thread (threads inherit the mask), so that only the final sigwait
// receives them; signals arriving during the shutdown stay pending and change nothing.
sigset_t blockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

struct AMQPSetup {
  std::shared_ptr<qlv::amqp::AMQPConnection> conn;
  boost::asio::io_context* io = nullptr;  // the connection's I/O thread
  qlv::enumerations::EnumerationList enumerations;
  Error err;
};

AMQPSetup setupAMQPClient(const qlv::core::ContextPtr& ctx, qlv::core::WaitGroup& wg,
                          const qlv::config::ServiceConfig& cfg) {
  auto conn = qlv::amqp::NewAMQPConnection(ctx, wg, cfg.AMQP);
  if (!conn) return {nullptr, nullptr, {}, conn.error()};
  auto enumerations = qlv::enumerations::LoadEnumerationTypeFiles(cfg.Enumerations, kEnumerationKind);
  if (!enumerations) return {*conn, nullptr, {}, enumerations.error()};
  return {*conn, &(*conn)->IOContext(), std::move(*enumerations), {}};
}

int run(int argc, char** argv) {
  // The operator tools and the usage run instead of the service, without the train's identity.
  if (auto status = qlv::tools::Run({kServiceName, kVersion, kBuildDate},
                                    std::vector<std::string>(argv, argv + argc))) {
    return *status;
  }

  const sigset_t shutdownSignals = blockShutdownSignals();

  auto rsuType = qlv::rollingstock::GetRollingStockRSUType();
  if (!rsuType) log::Fatal().Err(rsuType.error()).Msg("rsu type fetch error");
  auto rsuNumber = qlv::rollingstock::GetRollingStockNumber();
  if (!rsuNumber) log::Fatal().Err(rsuNumber.error()).Msg("rollingstock number fetch error");
  if (*rsuType != "KWX") {
    log::Info().Msgf("This service is not available for traintype {}", *rsuType);
    return 0;
  }

  log::SetReportCaller(true);

  const qlv::metrics::BuildInfoConfig buildInfo{
      .AppName = kServiceName,
      .Version = kVersion,
      .BuildDate = kBuildDate,
      .Enabled = true,
      .StartTime = std::chrono::system_clock::now(),
  };

  auto rootCtx = qlv::core::Context::WithCancel(qlv::core::Context::Background());
  qlv::core::WaitGroup wg;
  qlv::config::ServiceConfig cfg = qlv::config::NewServiceConfig();
  const qlv::config::EnvMapping envMapping = qlv::config::NewEnvMapping();

  if (Error err = qlv::config::LoadIntoForService(cfg, kServiceName, envMapping, argc, argv)) {
    log::Fatal().Err(err).Msg("Cannot load configuration");
  }

  log::InitLogger(cfg.LoggingConfig);

  if (auto limit = qlv::core::RaiseOpenFileLimit()) {
    log::Debug().Msgf("open file limit {} (hard limit {})", limit->soft, limit->hard);
  } else {
    log::Warning().Err(limit.error()).Msg("cannot raise the open file limit");
  }

  if (Error err = qlv::metrics::Configure(rootCtx, wg, cfg.Metrics, buildInfo)) {
    log::Error().Err(err).Msg("Cannot configure metrics");
  }

  auto datasetFile = qlv::measurements::LoadDatasetsFile(cfg.Datasets.filepath);
  if (!datasetFile) log::Fatal().Err(datasetFile.error()).Msg("unable to load datasets configuration");
  if (Error err = qlv::measurements::Validate(datasetFile->datasets)) {
    log::Fatal().Err(err).Msg("invalid datasets configuration");
  }

  if (Error err = qlv::chainmonitoring::Configure(cfg.ChainMonitoringConfig)) {
    log::Fatal().Err(err).Msg("failed to configure chain monitoring");
  }
  if (Error err = qlv::chainmonitoring::Start(rootCtx, &wg)) {
    log::Warning().Err(err).Msg("Failed to start chainmonitoring");
  }

  AMQPSetup amqp = setupAMQPClient(rootCtx, wg, cfg);
  if (amqp.err) log::Fatal().Err(amqp.err).Msg("Failed to setup AMQP connection");

  // Exit actions of an orderly shutdown, in this order.
  auto exitActions = [&amqp] {
    if (Error err = amqp.conn->Close()) log::Error().Err(err).Msg("failed to close the AMQP connection");
    qlv::chainmonitoring::Stop();
  };
  // After them, the AMQP connection's I/O thread stops here, once this thread no longer holds the API
  // server: what that thread still has queued of the server (a last connection, an accept) then goes
  // on this thread, and with it the server and the handlers that hold the connection.
  auto stopSharedThread = [&amqp](qlv::http::ShutdownFunc& server) {
    server = nullptr;
    amqp.conn->StopIO();
  };

  auto service =
      qlv::measurements::NewService(amqp.conn, amqp.enumerations, datasetFile->datasets, *rsuNumber,
                                    qlv::measurements::TrainModeMetricRecorder(cfg.HVACs));
  auto handler = qlv::intake::New(kServiceName, std::move(service));
  if (!handler) log::Fatal().Err(handler.error()).Msg("Cannot initialize health http router");

  auto readiness = (*handler)->NewReadinessCondition("service");

  qlv::http::ServerOptions serverOptions = qlv::http::OptionsFromConfig(cfg.Server);
  // The health probes answer at once even while every handler waits on the broker.
  serverOptions.direct_paths = {"/livez", "/readyz", "/infoz"};
  // The usual measurements message is decoded on the I/O thread and answered with the broker's
  // outcomes, without a thread waiting for them.
  serverOptions.deferring_paths = {qlv::intake::kMeasurementsPath};
  // The API's connections run on the AMQP connection's thread: a request and its sends cross no thread.
  // The server is shut down before the connection goes (at the end of this function).
  serverOptions.io_context = amqp.io;
  qlv::http::ShutdownFunc shutdownServer = qlv::http::StartServer(
      wg, "", static_cast<int>(cfg.Server.port), (*handler)->AsHandler(), std::move(serverOptions));

  log::Info().Msgf("Started {}({}) on RSU {} {} - built on {}", kServiceName, kVersion, *rsuType, *rsuNumber,
                   kBuildDate);

  readiness->SetConditionState(true);
  qlv::sdnotify::NotifyReadyWhenAccepting(static_cast<int>(cfg.Server.port), std::chrono::seconds(10));

  const qlv::http::ShutdownFunc shutdownMetrics = qlv::metrics::ServeMetrics(wg);
  qlv::sdnotify::StartWatchdog(rootCtx, wg, [port = static_cast<int>(cfg.Server.port)] {
    return port == 0 || qlv::sdnotify::PortAccepts(port, std::chrono::seconds(1));
  });

  // Reading the configuration, datasets and enumeration files left freed memory in the heap; it goes
  // back to the system before the service settles.
  ::malloc_trim(0);

  int sig = 0;
  sigwait(&shutdownSignals, &sig);
  qlv::sdnotify::Notify("STOPPING=1");

  rootCtx->Cancel();
  readiness->SetConditionState(false);
  shutdownServer();
  shutdownMetrics();
  wg.Wait();
  exitActions();
  stopSharedThread(shutdownServer);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
