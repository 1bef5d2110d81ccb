/*
 * Keeps one process-wide text-map propagator behind a mutex and uses it to copy a trace context
 * into outgoing messages. GetTextMapPropagator returns a copy of the shared_ptr, so a caller's
 * propagator stays alive while another thread installs a new one. Both Inject overloads ask the
 * propagator for a carrier and pass it to the local inject, which maps traceparent to the
 * correlation id and every other key to a prefixed annotation.
 */
#include "amqp/tracing.h"

#include <proton/annotation_key.hpp>
#include <proton/message_id.hpp>
#include <proton/symbol.hpp>

#include <mutex>

namespace qlv::amqp {
namespace {

class NoopPropagator final : public TextMapPropagator {
 public:
  void Inject(const core::ContextPtr&, TextMapCarrier&) const override {}
};

// Shared, guarded by propagatorMu.
std::mutex propagatorMu;
// A function-local static, created with the no-op default on first use; every read and write of it
// goes through propagatorMu.
std::shared_ptr<const TextMapPropagator>& propagatorSlot() {
  static std::shared_ptr<const TextMapPropagator> slot = std::make_shared<NoopPropagator>();
  return slot;
}

constexpr std::string_view kTraceParent = "traceparent";
constexpr std::string_view kAnnotationPrefix = "_trace_";

}  // namespace

std::shared_ptr<const TextMapPropagator> GetTextMapPropagator() {
  std::lock_guard lock(propagatorMu);
  return propagatorSlot();
}

void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator) {
  // Null is replaced before the lock is taken, so the slot never holds null and the allocation
  // happens outside the lock.
  if (!propagator) propagator = std::make_shared<NoopPropagator>();
  std::lock_guard lock(propagatorMu);
  propagatorSlot() = std::move(propagator);
}

bool HasProperties(const proton::message& m) {
  return !m.id().empty() || !m.user().empty() || !m.to().empty() || !m.subject().empty() ||
         !m.reply_to().empty() || !m.correlation_id().empty() || !m.content_type().empty() ||
         !m.content_encoding().empty() || m.expiry_time().milliseconds() != 0 ||
         m.creation_time().milliseconds() != 0 || !m.group_id().empty() || m.group_sequence() != 0 ||
         !m.reply_to_group_id().empty();
}

namespace {

void inject(const TextMapCarrier& carrier, proton::message* message) {
  // With carrier {traceparent: P, tracestate: S}, the correlation id becomes P and annotation
  // _trace_tracestate gets S; without traceparent, the id is set to an empty string.
  auto parent = carrier.find(std::string(kTraceParent));
  message->correlation_id(proton::message_id(parent != carrier.end() ? parent->second : std::string()));
  for (const auto& [key, value] : carrier) {
    if (key == kTraceParent) continue;
    message->message_annotations().put(proton::symbol(std::string(kAnnotationPrefix) + key),
                                       proton::value(value));
  }
}

}  // namespace

void Inject(const core::ContextPtr& ctx, proton::message* message) {
  if (message == nullptr || !HasProperties(*message)) return;
  TextMapCarrier carrier;
  GetTextMapPropagator()->Inject(ctx, carrier);
  if (carrier.empty()) return;
  inject(carrier, message);
}

// The propagator is asked first, so the decode and re-encode are paid only when it writes
// something.
void Inject(const core::ContextPtr& ctx, EncodedMessage* message) {
  if (message == nullptr) return;
  TextMapCarrier carrier;
  GetTextMapPropagator()->Inject(ctx, carrier);
  if (carrier.empty()) return;
  proton::message m = message->Decode();
  if (!HasProperties(m)) return;
  inject(carrier, &m);
  EncodedMessage traced = EncodedMessage::Of(m);
  // A message that cannot be encoded again goes without the trace context rather than not at all.
  if (!traced.bytes.empty()) *message = std::move(traced);
}

}  // namespace qlv::amqp
