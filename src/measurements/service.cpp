/*
 * Keeps the newest raw block per dataset name, decodes the whole store through the compiled plan,
 * and sends one encoded message per enumeration file. AddMeasurement decodes the Base64 data and
 * splits ComStatus data into 3-byte records. prepareDispatch decodes, records train modes and
 * builds the batch. finishDispatch reads each message's send outcome, rolls back the sequence
 * numbers of failed enumerations and records metrics. Intake requests hold a turn guarded by
 * queueMu_: a request either runs at once or waits in queue_, and runTurn drains queue_ for as
 * long as dispatches finish on the calling thread. When a send completes later, its completion,
 * which shares the Dispatch through a shared_ptr and coordinates through two atomics, passes the
 * turn to the next request.
 */
#include "service.h"

#include <proton/message.hpp>
#include <proton/scalar.hpp>
#include <proton/value.hpp>

#include <atomic>
#include <charconv>
#include <future>

#include "amqp/message_builder.h"
#include "chainmonitoring/store.h"
#include "core/thread_edge.h"
#include "enumerations/builders.h"
#include "enumerations/helpers.h"
#include "logging/logging.h"
#include "metrics/metrics.h"

namespace qlv::measurements {

using enumerations::Value;
using enumerations::ValueMapping;

namespace {

constexpr char kGeneratedBy[] = "qlv_kwx";
// The lifetime and priority handed to the encoder for every message.
constexpr auto kMessageTTL = std::chrono::hours(72);
constexpr int kMessagePriority = 4;
// The result of a request cut short by an exception (logged where it was caught).
const core::Error kErrInternal = core::Error::New("measurements request ended by an internal error");

}  // namespace

// Owned through a shared_ptr that the send completion captures, so batch and messages stay alive
// after startRequest has returned, until the outcomes are read.
struct Service::Dispatch {
  std::chrono::system_clock::time_point start;
  std::vector<std::int64_t> sequence;  // per enumeration: the number its message carries
  std::vector<core::Error> results;    // per enumeration: a failure to prepare its message
  std::vector<std::size_t> counts;     // per enumeration: the elements of its list
  // The value n means no message was prepared for that enumeration; finishDispatch only reads an
  // outcome when the entry is below n.
  std::vector<std::size_t> batchOf;    // per enumeration: its message's place in batch, or n
  std::vector<amqp::EncodedMessage> messages;
  std::vector<amqp::Outgoing> batch;  // points into messages
  // Set by the first of the completion and the thread that started the send (see startRequest).
  std::atomic<bool> handedOver{false};
  // Set when starting the send failed: a completion that still comes is ignored.
  std::atomic<bool> abandoned{false};
};

std::uint16_t ParseDesignation(std::string_view text) {
  if (text.empty()) return 0;
  // The digit check turns away signs, blanks and letters before from_chars sees the text, so "-1",
  // "+1" and " 1" all give 0.
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  unsigned long long v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A value that does not fit unsigned long long, such as 23 digits, and anything above 65535 are
  // clamped; for example "65536" gives 65535, while "0042" gives 42.
  if (ec == std::errc::result_out_of_range || v > 65535) return 65535;
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return static_cast<std::uint16_t>(v);
}

// Initializers run in member declaration order, and this code relies on it. address_ reads the
// parameter before it is moved into rollingStockNumber_. designation_ parses the moved-in member.
// plan_ reads datasets_ after it is moved in. trainModes_ reserves its names in plan_ before
// values_ is made from plan_.
Service::Service(std::shared_ptr<amqp::Connection> conn, const enumerations::EnumerationList& enumerations,
                 Datasets datasets, std::string rollingStockNumber, TrainModeMetricRecorder recorder)
    : address_(enumerations::GetMeasurementsAddress(rollingStockNumber)),
      rollingStockNumber_(std::move(rollingStockNumber)),
      designation_(ParseDesignation(rollingStockNumber_)),
      amqpConn_(std::move(conn)),
      datasets_(std::move(datasets)),
      trainModeRecorder_(std::move(recorder)),
      plan_(datasets_, enumerations),
      trainModes_(trainModeRecorder_.Compile([this](std::string_view name) { return plan_.Reserve(name); })),
      values_(plan_.NewValues()),
      encoder_(amqp::MessageKind{address_, kMessageTTL, kMessagePriority}) {
  senderOptions_.name = kSenderName;
  senderOptions_.sourceDurability = amqp::Durability::kUnsettledState;
  senderOptions_.targetDurability = amqp::Durability::kUnsettledState;
  enumerations_.reserve(enumerations.size());
  // Every enumeration starts at sequence number 1.
  for (const auto& file : enumerations) enumerations_.push_back(serviceEnumeration{file, 1});
}

std::unique_ptr<Service> NewService(std::shared_ptr<amqp::Connection> conn,
                                    const enumerations::EnumerationList& enumerations, Datasets datasets,
                                    std::string rollingStockNumber, TrainModeMetricRecorder recorder) {
  return std::make_unique<Service>(std::move(conn), enumerations, std::move(datasets),
                                   std::move(rollingStockNumber), std::move(recorder));
}

// Runs without a turn or lock; the dispatch runs only when every add succeeded, so sendErr stays
// empty when addErr is set.
RequestResult MeasurementsService::ProcessRequest(std::span<const IncomingMeasurement> measurements,
                                                  const core::ContextPtr& ctx) {
  RequestResult result = AddAll(measurements);
  if (!result.addErr) result.sendErr = SendMeasurements(ctx);
  return result;
}

RequestResult MeasurementsService::AddAll(std::span<const IncomingMeasurement> measurements) {
  RequestResult result;
  std::string dataset;
  // The dataset name is copied into one reused string, because AddMeasurement takes a const
  // std::string&. Adds made before a failure stay in the store.
  for (std::size_t i = 0; i < measurements.size(); ++i) {
    const IncomingMeasurement& m = measurements[i];
    dataset.assign(m.dataset);
    if (core::Error err = AddMeasurement(dataset, m.data, m.measuredAt)) {
      result.addErr = std::move(err);
      result.failedIndex = i;
      break;
    }
  }
  return result;
}

void MeasurementsService::ProcessRequestAsync(std::span<const IncomingMeasurement> measurements,
                                              const core::ContextPtr& ctx, RequestDone done) {
  // Runs synchronously, so done is called on the calling thread before this returns.
  done(ProcessRequest(measurements, ctx));
}

RequestResult Service::ProcessRequest(std::span<const IncomingMeasurement> measurements,
                                      const core::ContextPtr& ctx) {
  // Shared with the completion, which may still be inside set_value when the result is taken here.
  auto result = std::make_shared<std::promise<RequestResult>>();
  auto answered = result->get_future();
  ProcessRequestAsync(measurements, ctx, [result](RequestResult r) { result->set_value(std::move(r)); });
  // Blocks until done has run, on this thread or on the connection's thread.
  return answered.get();
}

void Service::ProcessRequestAsync(std::span<const IncomingMeasurement> measurements,
                                  const core::ContextPtr& ctx, RequestDone done) {
  Queued q{measurements, ctx, std::move(done)};
  {
    // Only the caller that finds busy_ false runs the request. runTurn is called after the lock is
    // released, so adds and sends never hold queueMu_.
    std::lock_guard lock(queueMu_);
    if (busy_) {
      queue_.push_back(std::move(q));
      return;
    }
    busy_ = true;
  }
  runTurn(std::move(q));
}

std::optional<Service::Queued> Service::nextInTurn() {
  std::lock_guard lock(queueMu_);
  // Clearing busy_ under the same lock as the emptiness check means a request that arrives
  // afterwards sees busy_ false and runs itself. No request is left in the queue with nobody to
  // run it.
  if (queue_.empty()) {
    busy_ = false;
    return std::nullopt;
  }
  Queued q = std::move(queue_.front());
  queue_.pop_front();
  return q;
}

void Service::runTurn(Queued q) {
  // A loop rather than recursion over requests that finish at once. It stops when a request still
  // awaits its outcomes, because that request's completion continues the queue.
  for (;;) {
    if (startRequest(std::move(q))) return;
    auto next = nextInTurn();
    if (!next) return;
    q = std::move(*next);
  }
}

bool Service::startRequest(Queued q) {
  RequestResult result;
  std::shared_ptr<Dispatch> d;
  const bool ran = core::RunGuarded("measurements request", [&] {
    result = AddAll(q.measurements);
    if (!result.addErr) d = prepareDispatch();
  });
  // After an exception, any partial add result and dispatch are dropped, the request gets
  // kErrInternal, and the store is emptied. Without this, blocks added before the throw would go
  // out with the next request.
  if (!ran) {
    result = RequestResult{};
    result.sendErr = kErrInternal;
    d.reset();
    clearCurrentMeasurements();
  }
  // Only a non-empty batch goes through the connection. A missing dispatch, meaning the store was
  // empty, or a batch with every message failed to prepare is finished on this thread.
  if (d && !d->batch.empty()) {
    // The outcomes arrive on the connection's thread, or on this one when the connection sends at once;
    // whichever of the completion and this thread comes second goes on with the queue.
    auto request = std::make_shared<Queued>(std::move(q));
    const bool sent = core::RunGuarded("measurements send", [&] {
      amqpConn_->SendAllAsync(request->ctx, kSenderName, address_, d->batch, &senderOptions_,
                              [this, d, request] {
                                if (d->abandoned.load()) return;
                                complete(*request, RequestResult{{}, 0, finishDispatchGuarded(*d)});
                                if (!d->handedOver.exchange(true)) return;
                                if (auto next = nextInTurn()) runTurn(std::move(*next));
                              });
    });
    // done runs before the turn passes on, because complete is called before the handedOver
    // exchange in the completion.
    if (sent) return !d->handedOver.exchange(true);
    // The request is answered here, so a completion that still arrives must not answer it a second
    // time.
    d->abandoned.store(true);
    complete(*request, RequestResult{{}, 0, kErrInternal});
    return false;
  }
  // finishDispatch still runs for a batch that is empty because every message failed to prepare,
  // so sequence numbers are restored and metrics recorded. With no dispatch at all, sendErr stays
  // empty.
  if (d) result.sendErr = finishDispatchGuarded(*d);
  complete(q, std::move(result));
  return false;
}

core::Error Service::finishDispatchGuarded(Dispatch& d) {
  // Starts as kErrInternal, so an exception thrown inside finishDispatch becomes that result.
  core::Error err = kErrInternal;
  core::RunGuarded("measurements dispatch", [&] { err = finishDispatch(d); });
  return err;
}

void Service::complete(Queued& q, RequestResult r) {
  // An exception thrown by done is contained here and cannot stop the queue from advancing.
  core::RunGuarded("measurements request", [&] { q.done(std::move(r)); });
}

// ---- Store ----

core::Error Service::AddMeasurement(const std::string& dataset, std::string_view data,
                                    const core::Time& measuredAt) {
  // GPS is turned away before decoding, so even data that is not Base64 gives no error and stores
  // nothing.
  if (dataset == "GPS") {
    logging::Debug().Msgf("dataset type '{}' not supported measurement ignored", dataset);
    return {};
  }
  auto bytes = DecodeBase64(data);
  if (!bytes) return bytes.error();

  if (dataset == "ComStatus") {
    const std::vector<std::uint8_t>& all = *bytes;
    // Each record is 3 bytes; a shorter tail is still passed on with its own length. For example,
    // 11 bytes give [0:3], [3:6], [6:9] and [9:11]. Unknown records are logged and skipped. Any
    // other error ends the loop, and the records stored before it stay.
    for (size_t start = 0; start < all.size(); start += 3) {
      const size_t end = std::min(start + 3, all.size());
      const std::span<const std::uint8_t> record(all.data() + start, end - start);
      auto name = parseComStatusName(record);
      if (!name) {
        if (core::Is(name.error(), ErrUnknownComStatus)) {
          logging::Error().Err(name.error()).Msgf("unknown comstatus at [{}:{}] ignored", start, end);
          continue;
        }
        return name.error();
      }
      // Each record is stored under the name parsed from it, with its own bytes.
      store(*name, std::vector<std::uint8_t>(record.begin(), record.end()), measuredAt);
    }
    return {};
  }
  store(dataset, std::move(*bytes), measuredAt);
  return {};
}

void Service::store(const std::string& name, std::vector<std::uint8_t> data, const core::Time& measuredAt) {
  Measurement offered{measuredAt, std::move(data)};
  // Checking the level first avoids formatting the block when debug logging is off.
  if (logging::Default().Enabled(logging::Level::kDebug)) {
    logging::Debug().Msgf("added measurement for dataset '{}': {}", name, FormatMeasurement(offered));
  }
  auto it = currentMeasurements_.find(name);
  if (it == currentMeasurements_.end()) {
    currentMeasurements_.emplace(name, std::move(offered));
  } else if (it->second.MeasuredAt < measuredAt) {
    it->second = std::move(offered);
  }
}

// ---- Decoding ----

core::Error setDatasetItemValue(const Measurement& m, const DatasetItem& item, ValueMapping& mapping) {
  core::Expected<Value> v = DecodeItem(m, item);
  if (!v) return v.error();
  // Reached only on a successful decode, so a failing item leaves an earlier value of the same
  // name in place.
  mapping.insert_or_assign(item.name, std::move(*v));
  return {};
}

// ---- Dispatch ----

core::Error Service::SendMeasurements(const core::ContextPtr& ctx) {
  // Takes no turn. An empty store returns no error and sends nothing. SendAll fills each
  // Outgoing's err, which finishDispatch reads.
  auto d = prepareDispatch();
  if (!d) return {};
  if (!d->batch.empty()) amqpConn_->SendAll(ctx, kSenderName, address_, d->batch, &senderOptions_);
  return finishDispatch(*d);
}

std::unique_ptr<Service::Dispatch> Service::prepareDispatch() {
  // Taken before the emptiness check and kept as the dispatch start, so the metrics' duration
  // covers decoding, preparing and sending.
  const auto t0 = clock_();
  if (currentMeasurements_.empty()) {
    logging::Debug().Msg("empty send measurements attempt");
    return nullptr;
  }
  // The store is emptied however this call ends: raw data goes out at most once.
  struct ClearOnExit {
    Service* s;
    ~ClearOnExit() { s->clearCurrentMeasurements(); }
  } clearOnExit{this};

  // Decodes into values_, which is reused by every dispatch; it also feeds the train modes and
  // every enumeration's list.
  plan_.Decode(currentMeasurements_, values_);
  if (logging::Default().Enabled(logging::Level::kDebug)) {
    logging::Debug().Msgf("valueMapping created for amqp message: {}",
                          enumerations::FormatValueMapping(plan_.Mapping(currentMeasurements_, values_)));
  }
  trainModes_.record(values_);

  // One update time for all of this dispatch's messages, used as their creation time and as the
  // body's created text.
  const auto now = clock_();
  const UpdateTime t1{now, core::FormatRFC3339Millis(now)};
  // Every message is prepared first and then put on the link in enumeration order; the outcomes are
  // collected afterwards, so the dispatch waits about one round trip instead of one per enumeration.
  const std::size_t n = enumerations_.size();
  auto d = std::make_unique<Dispatch>();
  d->start = t0;
  d->sequence.resize(n);
  d->results.resize(n);
  d->counts.resize(n, 0);
  d->batchOf.resize(n, n);
  d->messages.reserve(n);
  d->batch.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    serviceEnumeration& e = enumerations_[i];
    // The number is taken and advanced up front; finishDispatch puts it back if this enumeration
    // fails. For example, if "second" fails with number 1, "first" goes on with 2 and "second"
    // sends 1 again.
    d->sequence[i] = e.sequenceNumber;
    ++e.sequenceNumber;
    // A copy carries the number just taken, because e.sequenceNumber has already been advanced.
    auto message = prepareAMQPMessage(serviceEnumeration{e.file, d->sequence[i]}, plan_.Enumeration(i), t1,
                                      d->counts[i]);
    // A failed preparation gets no place in the batch, so batchOf stays n.
    if (!message) {
      d->results[i] = message.error();
      continue;
    }
    d->messages.push_back(std::move(*message));
    d->batchOf[i] = d->batch.size();
    // messages was reserved for n entries, so pushing more never reallocates, and each Outgoing's
    // pointer to back() stays valid.
    d->batch.push_back(amqp::Outgoing{nullptr, {}, &d->messages.back()});
  }
  return d;
}

core::Error Service::finishDispatch(Dispatch& d) {
  const std::size_t n = enumerations_.size();
  std::vector<core::Error> errs;
  for (std::size_t i = 0; i < n; ++i) {
    serviceEnumeration& e = enumerations_[i];
    const auto& id = e.file->Header.Identifier;
    // The connection's outcome only exists for enumerations whose message made it into the batch.
    if (d.batchOf[i] < n) {
      if (const core::Error& err = d.batch[d.batchOf[i]].err) {
        d.results[i] = core::Errorf("failed to send amqp message for enumeration '{}': {}", id, err);
      } else {
        logging::Debug().Msgf("sent {} measurements for enumeration {}", d.counts[i], id);
      }
    }
    const char* result = "sent_ok";
    if (d.results[i]) {
      // The failed message's number is reused by the next dispatch.
      e.sequenceNumber = d.sequence[i];
      result = "sent_nok";
      errs.push_back(std::move(d.results[i]));
    }
    // One metric per enumeration, for failures too, measured from the dispatch's start time.
    metrics::RecordAMQPMetrics(chainmonitoring::Prefix::ToVORA, address_, "measurements", result, "tx",
                               d.start);
  }
  return core::Join(std::move(errs));
}

core::Expected<enumerations::List> prepareAMQPPayload(const ValueMapping& mapping,
                                                      const enumerations::EnumerationV1& file) {
  auto lookup = [&mapping](const std::string& name) -> core::Expected<Value> {
    const auto it = mapping.find(name);
    // A name absent from the mapping becomes an empty Value, which the tests see in the body as a
    // null.
    if (it == mapping.end()) return Value{};
    return it->second;
  };
  return prepareAMQPPayload(enumerations::MakeEnumerationList(file, lookup));
}

core::Expected<enumerations::List> prepareAMQPPayload(enumerations::EnumerationListResult result) {
  const size_t present = enumerations::CountEnumeratedValues(result.values);
  // If at least one value is present, the list is sent and conversion errors are only logged. If
  // none is present, an error fails the enumeration. An all-empty list without an error is still
  // sent.
  if (present > 0) {
    if (result.err) {
      logging::Warning()
          .Err(result.err)
          .Msg("failed to convert some measurements to AMQP payload, sending the rest");
    }
    return std::move(result.values);
  }
  if (result.err)
    return core::Unexpected(
        core::Errorf("failed to convert all measurements to AMQP payload: {}", result.err));
  return std::move(result.values);
}

core::Expected<amqp::EncodedMessage> Service::prepareAMQPMessage(const serviceEnumeration& e,
                                                                 const enumerations::EnumerationPlan& plan,
                                                                 const UpdateTime& updateTime,
                                                                 std::size_t& count) {
  const auto& id = e.file->Header.Identifier;
  auto values = prepareAMQPPayload(plan.Build(values_));
  if (!values) {
    logging::Error().Err(values.error()).Msgf("failed to prepare amqp payload for enumeration: {}", id);
    return core::Unexpected(values.error());
  }
  // The element count is only set when the payload was built, so it stays 0 for a failed
  // enumeration.
  count = values->size();
  auto message = prepareMeasurementsAMQPMessage(updateTime, *values, *e.file, e.sequenceNumber);
  if (!message) {
    logging::Error().Err(message.error()).Msgf("failed to prepare amqp message for enumeration: {}", id);
  }
  return message;
}

core::Expected<amqp::EncodedMessage> Service::prepareMeasurementsAMQPMessage(
    const UpdateTime& updateTime, const enumerations::List& values, const enumerations::EnumerationV1& file,
    std::int64_t sequenceNumber) {
  // The application properties in key order.
  return encoder_.Encode(
      updateTime.at,
      [&](amqp::PropertyWriter& w) {
        // The keys are written in sorted order. designation is a uint16, sequence an int64 and the
        // generator a string; the tests check these as USHORT, LONG and STRING.
        w.Put("designation", designation_);
        w.Put("sequence", sequenceNumber);
        w.Put("x-generated-by", kGeneratedBy);
      },
      [&](pn_data_t* body) {
        return enumerations::EncodeMeasurementBody(body, file.Header.Identifier, updateTime.text, values);
      });
}

}  // namespace qlv::measurements
