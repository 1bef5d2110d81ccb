#include "service.h"

#include <proton/message.hpp>
#include <proton/scalar.hpp>
#include <proton/value.hpp>

#include <charconv>

#include "amqp/message_builder.h"
#include "chainmonitoring/store.h"
#include "enumerations/builders.h"
#include "enumerations/helpers.h"
#include "logging/logging.h"
#include "metrics/metrics.h"

namespace qlv::measurements {

using enumerations::Value;
using enumerations::ValueMapping;

namespace {

constexpr char kGeneratedBy[] = "qlv_kwx";
constexpr auto kMessageTTL = std::chrono::hours(72);
constexpr int kMessagePriority = 4;

std::string formatNames(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i];
  }
  return out + "]";
}

}  // namespace

std::uint16_t ParseDesignation(std::string_view text) {
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  unsigned long long v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range || v > 65535) return 65535;
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return static_cast<std::uint16_t>(v);
}

Service::Service(std::shared_ptr<amqp::Connection> conn, const enumerations::EnumerationList& enumerations,
                 Datasets datasets, std::string rollingStockNumber, TrainModeMetricRecorder recorder)
    : address_(enumerations::GetMeasurementsAddress(rollingStockNumber)),
      rollingStockNumber_(std::move(rollingStockNumber)),
      designation_(ParseDesignation(rollingStockNumber_)),
      amqpConn_(std::move(conn)),
      datasets_(std::move(datasets)),
      trainModeRecorder_(std::move(recorder)) {
  enumerations_.reserve(enumerations.size());
  for (const auto& file : enumerations) enumerations_.push_back(serviceEnumeration{file, 1});
}

std::unique_ptr<Service> NewService(std::shared_ptr<amqp::Connection> conn,
                                    const enumerations::EnumerationList& enumerations, Datasets datasets,
                                    std::string rollingStockNumber, TrainModeMetricRecorder recorder) {
  return std::make_unique<Service>(std::move(conn), enumerations, std::move(datasets),
                                   std::move(rollingStockNumber), std::move(recorder));
}

// ---- Store ----

core::Error Service::AddMeasurement(const std::string& dataset, std::string_view data,
                                    const core::Time& measuredAt) {
  if (dataset == "GPS") {
    logging::Debug().Msgf("dataset type '{}' not supported measurement ignored", dataset);
    return {};
  }
  auto bytes = DecodeBase64(data);
  if (!bytes) return bytes.error();

  if (dataset == "ComStatus") {
    const std::vector<std::uint8_t>& all = *bytes;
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
      store(*name, std::vector<std::uint8_t>(record.begin(), record.end()), measuredAt);
    }
    return {};
  }
  store(dataset, std::move(*bytes), measuredAt);
  return {};
}

void Service::store(const std::string& name, std::vector<std::uint8_t> data, const core::Time& measuredAt) {
  Measurement offered{measuredAt, std::move(data)};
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
  const long long length = static_cast<long long>(m.Data.size());
  const long long offset = item.byte_offset;
  if (offset < 0 || offset >= length) {
    return core::Errorf("{}: item '{}' start byte offset index of {} outside of data length of {}",
                        ErrItemIndexOutOfRange, item.name, offset, length);
  }
  const int size = item.type.GetSize();
  const long long end = offset + size;
  if (end > length) {
    return core::Errorf("{}: item '{}'({}) end byte offset index of {} outside of data length of {}",
                        ErrItemIndexOutOfRange, item.name, size, end, length);
  }
  const std::uint8_t* d = m.Data.data() + offset;
  switch (item.type.GetKind()) {
    case MeasurementType::Kind::kBit: {
      const bool set = item.bit_offset >= 0 && item.bit_offset < 8 && ((d[0] >> item.bit_offset) & 1) != 0;
      mapping.insert_or_assign(item.name, Value(set));
      return {};
    }
    case MeasurementType::Kind::kInt16:
      mapping.insert_or_assign(item.name, Value(static_cast<std::int16_t>(d[0] | d[1] << 8)));
      return {};
    case MeasurementType::Kind::kUint16:
      mapping.insert_or_assign(item.name, Value(static_cast<std::uint16_t>(d[0] | d[1] << 8)));
      return {};
    case MeasurementType::Kind::kUint32:
      mapping.insert_or_assign(
          item.name, Value(static_cast<std::uint32_t>(d[0]) | static_cast<std::uint32_t>(d[1]) << 8 |
                           static_cast<std::uint32_t>(d[2]) << 16 | static_cast<std::uint32_t>(d[3]) << 24));
      return {};
    case MeasurementType::Kind::kInvalid:
      break;
  }
  return core::Errorf("dataset item type unknown for conversion: {{{} {} {} {}}}", item.name,
                      item.type.String(), item.byte_offset, item.bit_offset);
}

ValueMapping Service::buildValueMapping() const {
  ValueMapping mapping;
  std::vector<std::string> unknown;
  for (const auto& [name, m] : currentMeasurements_) {
    if (m.Data.empty()) {
      logging::Debug().Msg("empty measurement data found in store - ignoring");
      continue;
    }
    if (name.starts_with("Comstatus")) {
      if (m.Data.size() == 3) {
        mapping.insert_or_assign(name, Value(m.Data[2] == 1));
      } else {
        logging::Error().Msgf("comstatus byte length not 3 but {}", m.Data.size());
      }
      continue;
    }
    const auto ds = datasets_.find(name);
    if (ds == datasets_.end() || ds->second.items.empty()) {
      unknown.push_back(name);
      continue;
    }
    const auto& entry = ds->second;
    if (entry.size_in_bytes != static_cast<long long>(m.Data.size())) {
      logging::Warning().Msgf(
          "received {} bytes in data, while expecting {} for dataset {} in meausurement, ignoring: {}",
          m.Data.size(), entry.size_in_bytes, name, FormatMeasurement(m));
      continue;
    }
    std::vector<core::Error> itemErrors;
    for (const auto& item : entry.items) core::Append(itemErrors, setDatasetItemValue(m, item, mapping));
    if (!itemErrors.empty()) {
      const size_t failed = itemErrors.size();
      logging::Warning()
          .Err(core::Join(std::move(itemErrors)))
          .Msgf("encountered {} errors when parsing dataset items for '{}' in measurement: {}", failed, name,
                FormatMeasurement(m));
    }
  }
  if (!unknown.empty()) {
    logging::Warning().Msgf("no dataset specification available for incoming datasets: {}",
                            formatNames(unknown));
  }
  return mapping;
}

// ---- Dispatch ----

core::Error Service::SendMeasurements(const core::ContextPtr& ctx) {
  const auto t0 = clock_();
  if (currentMeasurements_.empty()) {
    logging::Debug().Msg("empty send measurements attempt");
    return {};
  }
  // The store is emptied however this call ends: raw data goes out at most once.
  struct ClearOnExit {
    Service* s;
    ~ClearOnExit() { s->clearCurrentMeasurements(); }
  } clearOnExit{this};

  const ValueMapping mapping = buildValueMapping();
  if (logging::Default().Enabled(logging::Level::kDebug)) {
    logging::Debug().Msgf("valueMapping created for amqp message: {}",
                          enumerations::FormatValueMapping(mapping));
  }
  trainModeRecorder_.recordTrainModeMetrics(mapping);

  const auto t1 = clock_();
  std::vector<core::Error> errs;
  for (auto& e : enumerations_) {
    const std::int64_t s = e.sequenceNumber;
    ++e.sequenceNumber;
    core::Error err = sendAMQPMessage(ctx, serviceEnumeration{e.file, s}, mapping, t1);
    const char* result = "sent_ok";
    if (err) {
      e.sequenceNumber = s;
      result = "sent_nok";
      errs.push_back(std::move(err));
    }
    metrics::RecordAMQPMetrics(chainmonitoring::Prefix::ToVORA, address_, "measurements", result, "tx", t0);
  }
  return core::Join(std::move(errs));
}

core::Expected<enumerations::List> prepareAMQPPayload(const ValueMapping& mapping,
                                                      const enumerations::EnumerationV1& file) {
  auto lookup = [&mapping](const std::string& name) -> core::Expected<Value> {
    const auto it = mapping.find(name);
    if (it == mapping.end()) return Value{};
    return it->second;
  };
  auto result = enumerations::MakeEnumerationList(file, lookup);
  const size_t present = enumerations::CountEnumeratedValues(result.values);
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

core::Error Service::sendAMQPMessage(const core::ContextPtr& ctx, const serviceEnumeration& e,
                                     const ValueMapping& mapping,
                                     std::chrono::system_clock::time_point updateTime) {
  const auto& id = e.file->Header.Identifier;
  auto values = prepareAMQPPayload(mapping, *e.file);
  if (!values) {
    logging::Error().Err(values.error()).Msgf("failed to prepare amqp payload for enumeration: {}", id);
    return values.error();
  }
  const size_t count = values->size();
  auto message = prepareMeasurementsAMQPMessage(updateTime, std::move(*values), *e.file, e.sequenceNumber);
  if (!message) {
    logging::Error().Err(message.error()).Msgf("failed to prepare amqp message for enumeration: {}", id);
    return message.error();
  }
  amqp::SenderOptions opts;
  opts.name = kSenderName;
  opts.sourceDurability = amqp::Durability::kUnsettledState;
  opts.targetDurability = amqp::Durability::kUnsettledState;
  if (auto err = amqpConn_->SendWithOpts(ctx, kSenderName, address_, *message, &opts)) {
    return core::Errorf("failed to send amqp message for enumeration '{}': {}", id, err);
  }
  logging::Debug().Msgf("sent {} measurements for enumeration {}", count, id);
  return {};
}

core::Expected<proton::message> Service::prepareMeasurementsAMQPMessage(
    std::chrono::system_clock::time_point updateTime, enumerations::List values,
    const enumerations::EnumerationV1& file, std::int64_t sequenceNumber) const {
  proton::value enumeration = enumerations::NewEnumerationBuilder()
                                  .WithEnumeration(file.Header.Identifier)
                                  .WithCreatedTimestamp(updateTime)
                                  .WithMeasurements(std::move(values))
                                  .Build();
  proton::value body =
      enumerations::MeasurementMessageBuilder().AddEnumeration(std::move(enumeration)).Build();
  return amqp::NewMessageBuilder()
      .WithTo(address_)
      .WithSubject(address_)
      .WithCreationTimestamp(updateTime)
      .WithTTL(kMessageTTL)
      .WithPriority(kMessagePriority)
      .WithProperty("x-generated-by", proton::scalar(std::string(kGeneratedBy)))
      .WithProperty("sequence", proton::scalar(static_cast<std::int64_t>(sequenceNumber)))
      .WithProperty("designation", proton::scalar(designation_))
      .WithPayload(std::move(body))
      .Build();
}

}  // namespace qlv::measurements
