// Base64 decoding of a measurement's block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "measurements/measurement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = qlv::measurements::DecodeBase64(text);
  // The decoded length never exceeds three quarters of the input.
  if (bytes && bytes->size() > size / 4 * 3 + 3) std::abort();
  return 0;
}
