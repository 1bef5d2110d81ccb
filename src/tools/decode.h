// Decoding a captured intake message offline: the service's own intake handler, measurement store,
// dispatch and list builder run on the message, with a connection that keeps the messages instead of
// sending them.
#pragma once

#include <string>
#include <vector>

#include "tools/check.h"

namespace qlv::tools {

struct DecodedValue {
  std::string name;  // field name from the enumeration file
  std::string type;  // AMQP type name ("ushort", "boolean", "null", ...)
  std::string text;  // the value as text; empty for null
};

struct DecodedMessage {
  std::string enumeration;  // header identifier
  std::string file;         // path of the enumeration file
  std::string address;
  std::vector<DecodedValue> properties;  // application properties
  std::vector<DecodedValue> fields;      // one per top-level field, in file order
};

struct LogLine {
  std::string level;
  std::string message;
  std::string error;  // the attached error, if any
};

struct DecodeResult {
  int status = 0;                        // what the intake would answer
  std::vector<DecodedMessage> messages;  // in enumeration order; one missing where none was sent
  std::vector<LogLine> log;              // warning and error lines the service would log
};

// Runs `body` through the intake as a PUT to the measurements path would. `rollingStockNumber` fills
// the address and the designation property.
DecodeResult DecodeMessage(const LoadedSet& set, const std::string& body,
                           const std::string& rollingStockNumber);

std::string FormatText(const DecodeResult& r);
std::string FormatJSON(const DecodeResult& r);

}  // namespace qlv::tools
