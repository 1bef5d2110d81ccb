// The datasets file: decoding and validation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logging/logging.h"
#include "measurements/datasets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qlv::logging::ScopedCapture quiet(qlv::logging::Level::kPanic);
  // Validation runs only on a file that decoded, and both results are dropped, since only a crash
  // or abort marks a failing input.
  auto file =
      qlv::measurements::ParseDatasetsFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (file) (void)qlv::measurements::Validate(file->datasets);
  return 0;
}
