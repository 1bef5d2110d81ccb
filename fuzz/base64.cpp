// Base64 decoding of a measurement's block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "measurements/measurement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = qlv::measurements::DecodeBase64(text);
  // The decoded length never exceeds three quarters of the input.
  if (bytes && bytes->size() > size / 4 * 3 + 3) std::abort();
  // A leading line break changes nothing but the error's position; it also sends the whole input
  // through the byte-by-byte loop instead of the four-symbol one, so both must agree.
  const std::string shifted = "\n" + std::string(text);
  auto same = qlv::measurements::DecodeBase64(shifted);
  if (bytes.has_value() != same.has_value()) std::abort();
  if (bytes && *bytes != *same) std::abort();
  return 0;
}
