/*
 * Each setter writes into the held proton::message and sets the flags Build checks: to, subject,
 * creation time and a JSON content type mark the properties section, while TTL, priority and
 * application properties do not. Build checks the flags in order, fills in a missing creation
 * time, then moves the message out and resets the builder.
 */
#include "amqp/message_builder.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

namespace qlv::amqp {

MessageBuilder& MessageBuilder::WithTo(const std::string& to) {
  has_properties_ = true;
  message_.to(to);
  return *this;
}

MessageBuilder& MessageBuilder::WithSubject(const std::string& subject) {
  has_properties_ = true;
  has_subject_ = true;
  message_.subject(subject);
  return *this;
}

MessageBuilder& MessageBuilder::WithCreationTimestamp(std::chrono::system_clock::time_point timestamp) {
  has_properties_ = true;
  has_creation_time_ = true;
  // Truncated to whole milliseconds, e.g. a time point of 1700000000123.9 ms since the epoch is
  // stored as 1700000000123.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timestamp.time_since_epoch()).count();
  message_.creation_time(proton::timestamp(ms));
  return *this;
}

// TTL is a header field, so has_properties_ stays as it was; 90s is stored as 90000 ms.
MessageBuilder& MessageBuilder::WithTTL(core::Duration ttl) {
  message_.ttl(proton::duration(std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count()));
  return *this;
}

MessageBuilder& MessageBuilder::WithPriority(std::uint8_t priority) {
  message_.priority(priority);
  return *this;
}

MessageBuilder& MessageBuilder::WithProperty(const std::string& key, const proton::scalar& value) {
  message_.properties().put(key, value);
  return *this;
}

MessageBuilder& MessageBuilder::WithPayload(const google::protobuf::Message& payload) {
  google::protobuf::util::JsonPrintOptions options;
  // Fields still at their default value are printed too, so the JSON always carries every
  // primitive field.
  options.always_print_primitive_fields = true;
  std::string json;
  auto status = google::protobuf::util::MessageToJsonString(payload, &json, options);
  if (!status.ok()) {
    // Drops any earlier body, so Build fails with this cause rather than send a stale body.
    failJSON(core::Errorf("protobuf json encoding of {}: {}", payload.GetDescriptor()->full_name(),
                          status.ToString()));
    return *this;
  }
  setJSONBody(std::move(json),
              std::string(kProtoJSONContentTypePrefix) + payload.GetDescriptor()->full_name());
  return *this;
}

MessageBuilder& MessageBuilder::WithPayload(const proton::value& payload) {
  // An empty value changes nothing, so an earlier body stays.
  if (payload.empty()) return *this;
  if (payload.type() == proton::LIST) {
    setBody(payload);
  } else {
    std::vector<proton::value> items{payload};
    setBody(proton::value(items));
  }
  return *this;
}

MessageBuilder& MessageBuilder::WithPayload(std::nullopt_t) { return *this; }

void MessageBuilder::setBody(const proton::value& body) {
  message_.body(body);
  has_body_ = true;
  payload_error_ = core::Error();
}

void MessageBuilder::setJSONBody(std::string json, std::string content_type) {
  // Content type is in the properties section, so a JSON payload alone passes Build's first check;
  // a later non-JSON body keeps this content type.
  has_properties_ = true;
  message_.content_type(content_type);
  setBody(proton::value(json));
}

void MessageBuilder::failJSON(core::Error err) {
  // The builder has no error path of its own: the payload is dropped, so that Build reports it as
  // missing (with this cause) instead of sending an earlier or empty body.
  message_.body(proton::value());
  has_body_ = false;
  payload_error_ = std::move(err);
}

core::Expected<proton::message> MessageBuilder::Build() {
  if (!has_properties_) return core::Unexpected(ErrNoMessageProperties);
  if (!has_subject_) return core::Unexpected(ErrMissingSubject);
  // This runs before the payload check, so a Build that fails on the payload still leaves this
  // time set.
  if (!has_creation_time_) WithCreationTimestamp(std::chrono::system_clock::now());
  if (!has_body_) {
    if (payload_error_) return core::Unexpected(core::Errorf("{}: {}", ErrMissingPayload, payload_error_));
    return core::Unexpected(ErrMissingPayload);
  }
  proton::message out = std::move(message_);
  *this = MessageBuilder();
  return out;
}

}  // namespace qlv::amqp
