#include "logging/writers.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace qlv::logging {

namespace {

class StreamWriter : public Writer {
 public:
  StreamWriter(int fd, Level maxLevel, Form form) : fd_(fd), maxLevel_(maxLevel), form_(form) {}
  Level MaxLevel() const override { return maxLevel_; }
  void Write(const Record& rec) override {
    const std::string line = FormatLine(rec, form_);
    std::lock_guard lock(mu_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  const int fd_;
  const Level maxLevel_;
  const Form form_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Writer> NewStreamWriter(int fd, Level maxLevel, Form form) {
  return std::make_shared<StreamWriter>(fd, maxLevel, form);
}

}  // namespace qlv::logging
