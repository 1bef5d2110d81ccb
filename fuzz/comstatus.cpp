// The ComStatus decoder: the input split into records of three bytes (the last one may be shorter).
#include <cstddef>
#include <cstdint>
#include <span>

#include "measurements/measurement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> all(data, size);
  for (std::size_t i = 0; i < size; i += 3) {
    auto record = all.subspan(i, size - i < 3 ? size - i : 3);
    (void)qlv::measurements::parseComStatusName(record);
    (void)qlv::measurements::FormatBytes(record);
  }
  return 0;
}
