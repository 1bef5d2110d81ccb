// The measurements service: the store of the newest raw block per dataset, the decoding of blocks into
// named values, and the dispatch that sends one AMQP message per enumeration file.
//
// Concurrent intake requests go through ProcessRequest or ProcessRequestAsync, which run one request at a
// time, in arrival order, each from its adds to the end of its dispatch (the broker's outcomes): the
// store, the decoded values and the sequence numbers have a single user at any moment. AddMeasurement
// and SendMeasurements alone take no turn (tests, tools).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "amqp/connection.h"
#include "amqp/message_encoder.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "enumerations/enumeration_files.h"
#include "enumerations/value.h"
#include "measurements/datasets.h"
#include "measurements/decode_plan.h"
#include "measurements/measurement.h"
#include "measurements/operational_mode.h"

namespace proton {
class message;
}

namespace qlv::measurements {

// Link name of every send, and the key of the connection's sender cache.
inline constexpr char kSenderName[] = "qdx-qlv-kwx";

// One measurement of an intake request, as the store takes it.
struct IncomingMeasurement {
  std::string_view dataset;
  std::string_view data;
  core::Time measuredAt;
};

// What became of one intake request.
struct RequestResult {
  core::Error addErr;           // the first failed add; the measurements after it were not added
  std::size_t failedIndex = 0;  // the measurement whose add failed
  core::Error sendErr;          // the dispatch's error; no dispatch ran when addErr is set
};

// What the intake sees of the service.
class MeasurementsService {
 public:
  virtual ~MeasurementsService() = default;
  virtual core::Error AddMeasurement(const std::string& dataset, std::string_view data,
                                     const core::Time& measuredAt) = 0;
  virtual core::Error SendMeasurements(const core::ContextPtr& ctx) = 0;

  // Adds the request's measurements in order, stopping at the first failure, and then dispatches. This
  // default runs the steps unguarded; a service shared between requests overrides it with its lock.
  virtual RequestResult ProcessRequest(std::span<const IncomingMeasurement> measurements,
                                       const core::ContextPtr& ctx);

  using RequestDone = std::function<void(RequestResult)>;
  // ProcessRequest without waiting for the broker: returns at once (at the latest once the request's
  // messages are on their way), and `done` gets the result once, on the thread that finished the
  // request (the AMQP connection's own thread, or the calling one). `done` must not block. The
  // measurements (and the texts they view) must stay valid until `done` runs. This default runs
  // ProcessRequest and then `done`.
  virtual void ProcessRequestAsync(std::span<const IncomingMeasurement> measurements,
                                   const core::ContextPtr& ctx, RequestDone done);

 protected:
  // Adds the measurements in order, stopping at the first failure (addErr and failedIndex set).
  RequestResult AddAll(std::span<const IncomingMeasurement> measurements);
};

struct serviceEnumeration {
  std::shared_ptr<const enumerations::EnumerationV1> file;
  std::int64_t sequenceNumber = 1;
};

class Service final : public MeasurementsService {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  Service(std::shared_ptr<amqp::Connection> conn, const enumerations::EnumerationList& enumerations,
          Datasets datasets, std::string rollingStockNumber, TrainModeMetricRecorder recorder);

  // Stores the decoded block of one measurement (see the class comment on concurrency).
  core::Error AddMeasurement(const std::string& dataset, std::string_view data,
                             const core::Time& measuredAt) override;

  // Decodes the store, records train modes, sends one message per enumeration and empties the store.
  // Gives the errors of the failed enumerations joined, in enumeration order.
  core::Error SendMeasurements(const core::ContextPtr& ctx) override;

  // One intake request's adds and dispatch in its turn (see the class comment), waiting for the outcome.
  RequestResult ProcessRequest(std::span<const IncomingMeasurement> measurements,
                               const core::ContextPtr& ctx) override;
  // The same without waiting: a request that arrives while another one has the turn is queued, and
  // runs when that one's outcomes are in.
  void ProcessRequestAsync(std::span<const IncomingMeasurement> measurements, const core::ContextPtr& ctx,
                           RequestDone done) override;

  void clearCurrentMeasurements() { currentMeasurements_.clear(); }

  const std::string& address() const { return address_; }
  const std::map<std::string, Measurement>& currentMeasurements() const { return currentMeasurements_; }
  const std::vector<serviceEnumeration>& enumerations() const { return enumerations_; }

  // For tests: the source of the start and update times.
  void SetClock(Clock clock) { clock_ = std::move(clock); }

 private:
  // One dispatch between putting its messages on the way and their outcomes.
  struct Dispatch;
  // One request waiting for its turn.
  struct Queued {
    std::span<const IncomingMeasurement> measurements;
    core::ContextPtr ctx;
    RequestDone done;
  };

  void store(const std::string& name, std::vector<std::uint8_t> data, const core::Time& measuredAt);
  // Decodes the store, records train modes, prepares one message per enumeration and empties the store;
  // null when the store was empty.
  std::unique_ptr<Dispatch> prepareDispatch();
  // Classifies the outcomes, restores the sequence numbers of failed enumerations, records the metrics;
  // gives the joined errors in enumeration order.
  core::Error finishDispatch(Dispatch& d);
  // Runs q and then the queued requests, while their dispatches finish at once; returns when one waits
  // for its outcomes (its completion goes on with the queue) or the queue is empty (the turn is given up).
  void runTurn(Queued q);
  // Adds q's measurements and starts its dispatch; true when its outcomes are still due (the completion
  // then answers q and goes on with the queue), false when q has been answered.
  bool startRequest(Queued q);
  core::Error finishDispatchGuarded(Dispatch& d);
  // Gives q its result.
  static void complete(Queued& q, RequestResult r);
  // The next queued request, or nothing and the turn given up.
  std::optional<Queued> nextInTurn();
  // The message of one enumeration with sequence number e.sequenceNumber, and the number of its list
  // elements; a failure is logged here.
  // The time of one dispatch's messages, and its text in their bodies.
  struct UpdateTime {
    std::chrono::system_clock::time_point at;
    std::string text;  // core::FormatRFC3339Millis(at)
  };
  core::Expected<amqp::EncodedMessage> prepareAMQPMessage(const serviceEnumeration& e,
                                                          const enumerations::EnumerationPlan& plan,
                                                          const UpdateTime& updateTime, std::size_t& count);
  core::Expected<amqp::EncodedMessage> prepareMeasurementsAMQPMessage(const UpdateTime& updateTime,
                                                                      const enumerations::List& values,
                                                                      const enumerations::EnumerationV1& file,
                                                                      std::int64_t sequenceNumber);

  const std::string address_;
  const std::string rollingStockNumber_;
  const std::uint16_t designation_;
  std::shared_ptr<amqp::Connection> amqpConn_;
  std::vector<serviceEnumeration> enumerations_;
  const Datasets datasets_;
  std::map<std::string, Measurement> currentMeasurements_;
  const TrainModeMetricRecorder trainModeRecorder_;
  // Compiled at construction, read-only afterwards.
  DecodePlan plan_;
  TrainModeMetricRecorder::Compiled trainModes_;
  // The options of the one sending link, the same for every dispatch; set at construction.
  amqp::SenderOptions senderOptions_;
  // The decoded values of the dispatch in progress; used by one dispatch at a time, like the store.
  enumerations::SlotValues values_;
  // Encodes every message (they differ only in times, sequence numbers and bodies); used by one dispatch
  // at a time, like the store.
  amqp::MessageEncoder encoder_;
  Clock clock_ = [] { return std::chrono::system_clock::now(); };
  // The turn: the request that runs (busy_) and those waiting for it, oldest first; guarded by queueMu_.
  // The request holding the turn, on whichever thread it runs, is the one user of the store, values_ and
  // the sequence numbers.
  std::mutex queueMu_;
  bool busy_ = false;
  std::deque<Queued> queue_;
};

std::unique_ptr<Service> NewService(std::shared_ptr<amqp::Connection> conn,
                                    const enumerations::EnumerationList& enumerations, Datasets datasets,
                                    std::string rollingStockNumber, TrainModeMetricRecorder recorder);

// Decodes one item of a block into the mapping, replacing an earlier value of the same name.
core::Error setDatasetItemValue(const Measurement& m, const DatasetItem& item,
                                enumerations::ValueMapping& mapping);

// The typed value list of one enumeration from the mapping; see the dispatch rules in service.cpp.
core::Expected<enumerations::List> prepareAMQPPayload(const enumerations::ValueMapping& mapping,
                                                      const enumerations::EnumerationV1& file);
// The same rules applied to a list already built (by MakeEnumerationList or an EnumerationPlan).
core::Expected<enumerations::List> prepareAMQPPayload(enumerations::EnumerationListResult result);

// The rolling-stock number as the "designation" property: a decimal number without sign or blanks,
// clamped to 65535; anything else (the empty text too) is 0.
std::uint16_t ParseDesignation(std::string_view rollingStockNumber);

}  // namespace qlv::measurements
