// Chain-monitoring metric objects: gauges and rates that render themselves as lines of the Checkmk
// generic-metrics format ("multi,rate FromRS_VOZ,kwx_measurements 17").
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace qlv::chainmonitoring {

enum class MetricType : int {
  kUnknown = 0,
  kGauge = 1,
  kRate = 2,
  kString = 3,
  kState = 4,
  kTimestamp = 5,
  kHistogram = 6,
  kStats = 7,
};
std::string_view String(MetricType type);

enum class Unit : int {
  kNone = 0,
  kBit = 1,           // "b"
  kByte = 2,          // "B"
  kKilobit = 3,       // "Kb"
  kKilobyte = 4,      // "kB"
  kMegabit = 5,       // "Mb"
  kMegabyte = 6,      // "MB"
  kGigabit = 7,       // "Gb"
  kGigabyte = 8,      // "GB"
  kSecond = 9,        // "S"
  kMillisecond = 10,  // "ms"
  kMinute = 11,       // "Min"
};
std::string_view String(Unit unit);

enum class UnitRate : int {
  kNone = 0,       // "", one minute
  kPerSecond = 1,  // "/s"
  kPerMinute = 2,  // "/m"
  kPerHour = 3,    // "/h"
};
std::string_view String(UnitRate rate);
std::chrono::nanoseconds Duration(UnitRate rate);

// A printf-style format for one value.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string GetFormatString() const = 0;
};

// Fixed-point formatting of floats: precision 0 means "%f" (six decimals), p means "%.<p>f".
class FloatFormatter : public Formatter {
 public:
  explicit FloatFormatter(unsigned precision) : precision_(precision) {}
  std::string GetFormatString() const override;
  unsigned Precision() const { return precision_; }
  // Formats v exactly as printf does with GetFormatString() (round-half-even on the exact binary value).
  std::string Format(double v) const;

 private:
  unsigned precision_;
};

// One decimal, used by every float value without a formatter of its own.
const FloatFormatter& DefaultFloatFormatter();

// True when name holds only ASCII letters, digits, '_', '-' and '.'; the empty name is valid.
bool IsValidName(std::string_view name);
// Replaces each maximal run of characters outside that set (whitespace, punctuation, any non-ASCII byte)
// by one copy of replacement.
std::string ReplaceInvalidCharacters(std::string_view in, std::string_view replacement);

// Value texts of the line format. Floats use `formatter` (or the default one decimal); texts are cleaned
// with ReplaceInvalidCharacters and "_"; time points print their Unix seconds; integers in decimal.
std::string ValueString(double value, const FloatFormatter* formatter = nullptr);
std::string ValueString(std::uint64_t value, const FloatFormatter* formatter = nullptr);
std::string ValueString(std::string_view value, const FloatFormatter* formatter = nullptr);
std::string ValueString(std::chrono::system_clock::time_point value,
                        const FloatFormatter* formatter = nullptr);

// Everything the store keeps.
class Identifiable {
 public:
  virtual ~Identifiable() = default;
  // [title] without a subtitle, else [title, subtitle].
  virtual std::vector<std::string> GetIdentifier() const = 0;
  virtual MetricType GetMetricType() const = 0;
  // The title, or "title,subtitle".
  virtual std::string GetTitle() const = 0;
};

// What the spooler writes.
class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual std::vector<std::string> MarshalLines() const = 0;
};

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Increment() = 0;
  virtual void IncrementBy(std::int64_t n) = 0;
};

template <typename T>
class Metric : public Identifiable, public Marshaler {
 public:
  virtual T GetValue() const = 0;
  virtual void SetValue(T value) = 0;
};

// Optional properties fixed when a metric is created.
template <typename T>
struct MetricOptions {
  Unit unit = Unit::kNone;
  UnitRate rate = UnitRate::kNone;
  T threshold{};  // 0: no threshold
  std::optional<FloatFormatter> formatter = std::nullopt;
};

// The state and line format shared by every kind. Names, kind, unit, rate, threshold and formatter are
// fixed at creation and read without a lock; value_ and valueSet_ are guarded by mu_.
template <typename T>
class GenericMetric : public Metric<T> {
  static_assert(std::is_same_v<T, double> || std::is_same_v<T, std::uint64_t>);

 public:
  std::vector<std::string> GetIdentifier() const override {
    if (subtitle_.empty()) return {title_};
    return {title_, subtitle_};
  }
  MetricType GetMetricType() const override { return metricType_; }
  std::string GetTitle() const override { return subtitle_.empty() ? title_ : title_ + "," + subtitle_; }
  bool IsMulti() const { return !subtitle_.empty(); }
  T GetThreshold() const { return threshold_; }

  T GetValue() const override {
    std::lock_guard lock(mu_);
    return value_;
  }
  void SetValue(T value) override {
    std::lock_guard lock(mu_);
    value_ = value;
    valueSet_ = true;
  }

  // No line until a value was set; then "<type-unit> <title> <value>[ <threshold>]".
  std::vector<std::string> MarshalLines() const override;

 protected:
  GenericMetric(std::string title, std::string subtitle, MetricType type, const MetricOptions<T>& options)
      : title_(std::move(title)),
        subtitle_(std::move(subtitle)),
        metricType_(type),
        threshold_(options.threshold),
        unit_(options.unit),
        rate_(options.rate),
        formatter_(options.formatter) {}

  std::string getTypeUnit() const;

  // Invariant after construction.
  const std::string title_;
  const std::string subtitle_;
  const MetricType metricType_;
  const T threshold_;
  const Unit unit_;
  const UnitRate rate_;
  const std::optional<FloatFormatter> formatter_;

  // Shared, guarded by mu_.
  mutable std::mutex mu_;
  T value_{};
  bool valueSet_ = false;
};

extern template class GenericMetric<double>;
extern template class GenericMetric<std::uint64_t>;

class GaugeMetric;
class RateMetric;

// Fail with "invalid title, contains spaces or special characters: title '<t>', subtitle '<s>'" when the
// title is invalid or the subtitle is non-empty and invalid.
core::Expected<std::shared_ptr<GaugeMetric>> NewGauge(std::string_view title, std::string_view subtitle,
                                                      const MetricOptions<double>& options = {});
core::Expected<std::shared_ptr<RateMetric>> NewRate(std::string_view title, std::string_view subtitle,
                                                    const MetricOptions<std::uint64_t>& options = {});

// A float value that is set.
class SimpleMetric : public GenericMetric<double> {
 protected:
  using GenericMetric<double>::GenericMetric;
};

// Kind gauge: holds the last value set.
class GaugeMetric final : public SimpleMetric {
 private:
  GaugeMetric(std::string title, std::string subtitle, const MetricOptions<double>& options)
      : SimpleMetric(std::move(title), std::move(subtitle), MetricType::kGauge, options) {}
  friend core::Expected<std::shared_ptr<GaugeMetric>> NewGauge(std::string_view, std::string_view,
                                                               const MetricOptions<double>&);
};

// Kind rate: the running count since creation; the reader turns counts into rates.
class RateMetric final : public GenericMetric<std::uint64_t>, public Counter {
 public:
  void Increment() override { IncrementBy(1); }
  // A negative n changes nothing. Otherwise adds n (0 included) and marks the value set; a sum beyond
  // the 64-bit range restarts the count at 0.
  void IncrementBy(std::int64_t n) override;

 private:
  RateMetric(std::string title, std::string subtitle, const MetricOptions<std::uint64_t>& options)
      : GenericMetric(std::move(title), std::move(subtitle), MetricType::kRate, options) {}
  friend core::Expected<std::shared_ptr<RateMetric>> NewRate(std::string_view, std::string_view,
                                                             const MetricOptions<std::uint64_t>&);
};

}  // namespace qlv::chainmonitoring
