// Trace propagation into outgoing AMQP messages through one process-wide text-map propagator.
//
// The service installs no propagator; the default one writes nothing, so Inject leaves every message
// unchanged unless a propagator has been installed (tests, or a tracing set-up).
#pragma once

#include <proton/message.hpp>

#include <map>
#include <memory>
#include <string>

#include "amqp/message_encoder.h"
#include "core/context.h"

namespace qlv::amqp {

// Key/value carrier that a propagator fills, e.g. {"traceparent": "00-...-...-01"}.
using TextMapCarrier = std::map<std::string, std::string>;

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // Writes the trace context of ctx into carrier. Must be safe to call from any thread.
  virtual void Inject(const core::ContextPtr& ctx, TextMapCarrier& carrier) const = 0;
};

// The process-wide propagator; never null (the default writes nothing).
std::shared_ptr<const TextMapPropagator> GetTextMapPropagator();
// Installs propagator for the whole process; nullptr restores the default.
void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator);

// Copies the trace context of ctx into message: the carrier's "traceparent" becomes the correlation id
// (an AMQP string; "" when the carrier has other keys only) and every other key k becomes the message
// annotation (symbol) "_trace_" + k with a string value. Does nothing for a null message, a message
// without properties, or when the propagator writes nothing. Never fails.
void Inject(const core::ContextPtr& ctx, proton::message* message);
// The same for a message already encoded: when the propagator writes something, the message is read
// back, given the trace context and encoded again; otherwise it stays as it is.
void Inject(const core::ContextPtr& ctx, EncodedMessage* message);

// Whether any field of the message's properties section is set.
bool HasProperties(const proton::message& message);

}  // namespace qlv::amqp
