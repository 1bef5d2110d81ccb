// An enumeration file: decoding and validation.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "enumerations/enumeration_files.h"
#include "logging/logging.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qlv::logging::ScopedCapture quiet(qlv::logging::Level::kPanic);
  // Parse reads from a stream, so the input is copied into one; Validate runs only on a file that
  // parsed.
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  auto v1 = qlv::enumerations::Parse(in);
  if (v1) (void)qlv::enumerations::Validate(*v1);
  return 0;
}
