// Destinations of log lines. Each writer serialises its own writes.
#pragma once

#include <memory>
#include <vector>

#include "logging/format.h"

namespace qlv::logging {

class Writer {
 public:
  virtual ~Writer() = default;
  // The least severe level this writer takes.
  virtual Level MaxLevel() const = 0;
  virtual void Write(const Record& rec) = 0;
};

// Writes each line with one write(2) to fd.
std::shared_ptr<Writer> NewStreamWriter(int fd, Level maxLevel, Form form);

namespace internal {
// Replaces the overall level and every writer.
void Reconfigure(Level lowest, std::vector<std::shared_ptr<Writer>> writers);
// Adds one writer after the present ones.
void AddWriter(std::shared_ptr<Writer> writer);
}  // namespace internal

}  // namespace qlv::logging
