#include "logging/writers.h"

#include <unistd.h>

namespace qlv::logging {

// Standard output only for now; log files and the level rules of the logging section follow.
void InitLogger(const Config& config) {
  const Level stdoutLevel = ParseLevel(config.stdout_level).value_or(Level::kError);
  Form form = Form::kInitialText;
  const std::string fmtName = config.stdout_formatter.empty() ? "text" : config.stdout_formatter;
  if (fmtName == "text") form = Form::kText;
  if (fmtName == "json") form = Form::kJSON;
  std::vector<std::shared_ptr<Writer>> writers;
  if (!config.disable_stdout) writers.push_back(NewStreamWriter(STDOUT_FILENO, stdoutLevel, form));
  internal::Reconfigure(ParseLevel(config.stdout_level).value_or(Level::kPanic), std::move(writers));
}

}  // namespace qlv::logging
