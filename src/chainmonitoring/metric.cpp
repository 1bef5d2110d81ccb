/*
 * Turns metric kinds, units and rates into their line-format texts, formats values for those lines
 * and checks names. GenericMetric copies its value under mu_ and builds the line outside the lock
 * from its fixed type, unit, rate, title and threshold; RateMetric adds counting. NewGauge and
 * NewRate check names before constructing, so every metric they return has valid names.
 */
#include "chainmonitoring/metric.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace qlv::chainmonitoring {

std::string_view String(MetricType type) {
  switch (type) {
    case MetricType::kUnknown:
      return "unknown";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kRate:
      return "rate";
    case MetricType::kString:
      return "string";
    case MetricType::kState:
      return "state";
    case MetricType::kTimestamp:
      return "timestamp";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kStats:
      return "stats";
  }
  // Reached only for a value outside the enumerators, such as one cast from an int.
  return "unknown";
}

std::string_view String(Unit unit) {
  switch (unit) {
    case Unit::kNone:
      return "";
    case Unit::kBit:
      return "b";
    case Unit::kByte:
      return "B";
    case Unit::kKilobit:
      return "Kb";
    case Unit::kKilobyte:
      return "kB";
    case Unit::kMegabit:
      return "Mb";
    case Unit::kMegabyte:
      return "MB";
    case Unit::kGigabit:
      return "Gb";
    case Unit::kGigabyte:
      return "GB";
    case Unit::kSecond:
      return "S";
    case Unit::kMillisecond:
      return "ms";
    case Unit::kMinute:
      return "Min";
  }
  return "";
}

std::string_view String(UnitRate rate) {
  switch (rate) {
    case UnitRate::kNone:
      return "";
    case UnitRate::kPerSecond:
      return "/s";
    case UnitRate::kPerMinute:
      return "/m";
    case UnitRate::kPerHour:
      return "/h";
  }
  return "";
}

// kNone and kPerMinute both mean one minute, and so does any value outside the enumerators.
std::chrono::nanoseconds Duration(UnitRate rate) {
  switch (rate) {
    case UnitRate::kPerSecond:
      return std::chrono::seconds(1);
    case UnitRate::kPerHour:
      return std::chrono::hours(1);
    case UnitRate::kNone:
    case UnitRate::kPerMinute:
      break;
  }
  return std::chrono::minutes(1);
}

std::string FloatFormatter::GetFormatString() const {
  // Precision 3 gives "%.3f"; 0 gives plain "%f", which prints printf's six decimals.
  if (precision_ == 0) return "%f";
  return fmt::format("%.{}f", precision_);
}

std::string FloatFormatter::Format(double v) const {
  // glibc's printf rounds the exact binary value half-to-even, which is the behaviour the readers of
  // the spool files know; fmt would round differently on exact halves.
  const int precision = precision_ == 0 ? 6 : static_cast<int>(precision_);
  // The first call, with a null buffer, only measures the length; the second writes into the
  // string, where size + 1 covers the terminator that std::string always keeps. With precision 1,
  // 0.25 gives "0.2" and 0.75 gives "0.8".
  const int n = std::snprintf(nullptr, 0, "%.*f", precision, v);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.*f", precision, v);
  return out;
}

const FloatFormatter& DefaultFloatFormatter() {
  static const FloatFormatter formatter(1);
  return formatter;
}

namespace {
// Taking unsigned char makes every byte from 0x80 up invalid, so any non-ASCII text fails.
bool validChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}
}  // namespace

bool IsValidName(std::string_view name) {
  for (unsigned char c : name) {
    if (!validChar(c)) return false;
  }
  return true;
}

std::string ReplaceInvalidCharacters(std::string_view in, std::string_view replacement) {
  std::string out;
  out.reserve(in.size());
  // inRun collapses a run of invalid bytes into one replacement, so "a b\t c" with "_" gives
  // "a_b_c".
  bool inRun = false;
  for (unsigned char c : in) {
    if (validChar(c)) {
      out.push_back(static_cast<char>(c));
      inRun = false;
    } else if (!inRun) {
      out.append(replacement);
      inRun = true;
    }
  }
  return out;
}

std::string ValueString(double value, const FloatFormatter* formatter) {
  return (formatter != nullptr ? *formatter : DefaultFloatFormatter()).Format(value);
}

std::string ValueString(std::uint64_t value, const FloatFormatter*) { return fmt::format("{}", value); }

std::string ValueString(std::string_view value, const FloatFormatter*) {
  return ReplaceInvalidCharacters(value, "_");
}

std::string ValueString(std::chrono::system_clock::time_point value, const FloatFormatter*) {
  // Flooring to whole seconds means a time half a second before the epoch prints -1.
  return fmt::format("{}", std::chrono::floor<std::chrono::seconds>(value.time_since_epoch()).count());
}

template <typename T>
std::string GenericMetric<T>::getTypeUnit() const {
  // A gauge in ms prints "gauge:ms"; a multi rate without unit or rate prints "multi,rate"; a rate
  // per second without a unit prints "rate:/s", keeping the colon before the empty unit.
  std::string out = IsMulti() ? "multi," : "";
  out.append(String(metricType_));
  if (metricType_ == MetricType::kGauge || metricType_ == MetricType::kRate) {
    if (unit_ != Unit::kNone || (metricType_ == MetricType::kRate && rate_ != UnitRate::kNone)) {
      out.push_back(':');
      out.append(String(unit_));
    }
  }
  if (metricType_ == MetricType::kRate && rate_ != UnitRate::kNone) out.append(String(rate_));
  return out;
}

template <typename T>
std::vector<std::string> GenericMetric<T>::MarshalLines() const {
  T value;
  {
    std::lock_guard lock(mu_);
    // A metric that was never set yields no lines.
    if (!valueSet_) return {};
    value = value_;
  }
  const FloatFormatter* formatter = formatter_ ? &*formatter_ : nullptr;
  std::string line = fmt::format("{} {} {}", getTypeUnit(), GetTitle(), ValueString(value, formatter));
  // A NaN threshold compares unequal to 0 and so is written.
  if (threshold_ != T{}) {
    line += " ";
    // The threshold is formatted with ValueString's default (one decimal for a double), not with
    // the metric's own formatter.
    line += ValueString(threshold_);
  }
  return {std::move(line)};
}

// The template members are defined in this file, so both value types are instantiated here to
// match the header's extern declarations.
template class GenericMetric<double>;
template class GenericMetric<std::uint64_t>;

void RateMetric::IncrementBy(std::int64_t n) {
  if (n < 0) return;
  std::lock_guard lock(mu_);
  const auto add = static_cast<std::uint64_t>(n);
  // Comparing against max - add avoids the overflow itself: with value_ at max - 2 and n = 5, the
  // count restarts at 0.
  if (value_ > std::numeric_limits<std::uint64_t>::max() - add) {
    value_ = 0;
  } else {
    value_ += add;
  }
  // This is set even when n is 0, so the line then appears with the value 0.
  valueSet_ = true;
}

namespace {
core::Error validateNames(std::string_view title, std::string_view subtitle) {
  if (IsValidName(title) && (subtitle.empty() || IsValidName(subtitle))) return {};
  return core::Errorf("invalid title, contains spaces or special characters: title '{}', subtitle '{}'",
                      title, subtitle);
}
}  // namespace

core::Expected<std::shared_ptr<GaugeMetric>> NewGauge(std::string_view title, std::string_view subtitle,
                                                      const MetricOptions<double>& options) {
  if (auto err = validateNames(title, subtitle)) return core::Unexpected(err);
  // Plain new is used because the constructors are private and only these factories are friends;
  // std::make_shared could not reach them.
  return std::shared_ptr<GaugeMetric>(new GaugeMetric(std::string(title), std::string(subtitle), options));
}

core::Expected<std::shared_ptr<RateMetric>> NewRate(std::string_view title, std::string_view subtitle,
                                                    const MetricOptions<std::uint64_t>& options) {
  if (auto err = validateNames(title, subtitle)) return core::Unexpected(err);
  return std::shared_ptr<RateMetric>(new RateMetric(std::string(title), std::string(subtitle), options));
}

}  // namespace qlv::chainmonitoring
