// MessageBuilder assembles one outgoing AMQP 1.0 message (header, properties, application properties,
// body) and checks at Build() that the properties every message of the system needs are present.
//
// A builder is used by one thread and serves one message: after a successful Build() it holds nothing.
#pragma once

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>
#include <proton/codec/list.hpp>
#include <proton/codec/map.hpp>
#include <proton/codec/vector.hpp>
#include <proton/message.hpp>
#include <proton/scalar.hpp>
#include <proton/value.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace qlv::amqp {

inline const core::Error ErrNoMessageProperties = core::Error::New("no message properties set");
inline const core::Error ErrMissingSubject = core::Error::New("missing required property Subject");
inline const core::Error ErrMissingPayload = core::Error::New("missing payload");
inline const core::Error ErrBodyNotAList = core::Error::New("body is not a list");

inline constexpr std::string_view kJSONContentType = "application/json";
// Followed by the Protocol Buffers message type's full name.
inline constexpr std::string_view kProtoJSONContentTypePrefix = "application/json; proto=";

namespace detail {
template <typename T>
inline constexpr bool kIsSequence = false;
template <typename E, typename A>
inline constexpr bool kIsSequence<std::vector<E, A>> = true;

// A record: a class type that the general JSON encoder (nlohmann::json, through its to_json) takes,
// and that is none of the other payload kinds (texts, maps, proton values).
template <typename T>
concept JSONRecord = std::is_class_v<T> && !std::is_convertible_v<T, std::string_view> && !requires {
  typename T::key_type;
}
&&!std::is_base_of_v<proton::value, T> && !std::is_base_of_v<proton::scalar, T> &&
    (std::same_as<T, nlohmann::json> || requires(nlohmann::json & j, const T& t) { to_json(j, t); });
}  // namespace detail

class MessageBuilder {
 public:
  // A builder holding a fresh message: no header, properties, application properties or body.
  MessageBuilder() = default;

  MessageBuilder& WithTo(const std::string& to);
  MessageBuilder& WithSubject(const std::string& subject);
  MessageBuilder& WithCreationTimestamp(std::chrono::system_clock::time_point timestamp);
  MessageBuilder& WithTTL(core::Duration ttl);
  MessageBuilder& WithPriority(std::uint8_t priority);
  // Sets the application property key, replacing an earlier value of that key.
  MessageBuilder& WithProperty(const std::string& key, const proton::scalar& value);

  // Sets the body, first rule that applies:
  //  1. a Protocol Buffers message: its canonical JSON (fields without presence printed with their
  //     defaults) as an AMQP string; content type "application/json; proto=<full name>";
  //  2. a list (a proton::value holding a list, or a std::vector): the body is that AMQP list;
  //  3. a record (a class with nlohmann to_json, or an nlohmann::json): its JSON text as an AMQP string;
  //     content type "application/json";
  //  4. anything else (number, text, map, ...): a list holding the payload as its only element.
  // An absent payload (std::nullopt, or an empty proton::value) leaves the body unset, so Build fails.
  // A payload that cannot be encoded as JSON also leaves no body; Build then reports why.
  template <typename T>
  MessageBuilder& WithPayload(const T& payload);
  MessageBuilder& WithPayload(const google::protobuf::Message& payload);
  MessageBuilder& WithPayload(const proton::value& payload);
  MessageBuilder& WithPayload(std::nullopt_t);
  MessageBuilder& WithPayload(const char* text) { return WithPayload(std::string(text)); }
  // Sets the body to the list that write(proton::value&) puts straight into the message, without an
  // intermediate value; anything but a list leaves no body.
  template <typename Write>
  MessageBuilder& WithListBody(Write&& write);

  // Gives the message, or ErrNoMessageProperties, ErrMissingSubject or ErrMissingPayload (checked in
  // this order; a missing creation time is set to now before the payload check). After success the
  // builder is empty; after a failure it keeps the message as it was.
  core::Expected<proton::message> Build();

  // The message under construction (for inspection).
  const proton::message& Message() const { return message_; }

 private:
  void setBody(const proton::value& body);
  void setJSONBody(std::string json, std::string content_type);
  void failJSON(core::Error err);

  proton::message message_;
  bool has_properties_ = false;
  bool has_subject_ = false;
  bool has_creation_time_ = false;
  bool has_body_ = false;
  core::Error payload_error_;  // why the last payload left no body
};

// NewMessageBuilder(): a builder holding a fresh message.
inline MessageBuilder NewMessageBuilder() { return MessageBuilder(); }

template <typename T>
MessageBuilder& MessageBuilder::WithPayload(const T& payload) {
  if constexpr (std::is_base_of_v<google::protobuf::Message, T>) {
    return WithPayload(static_cast<const google::protobuf::Message&>(payload));
  } else if constexpr (std::is_base_of_v<proton::value, T>) {
    return WithPayload(static_cast<const proton::value&>(payload));
  } else if constexpr (detail::kIsSequence<T>) {
    std::vector<proton::value> items;
    items.reserve(payload.size());
    for (const auto& item : payload) items.emplace_back(item);
    setBody(proton::value(items));
    return *this;
  } else if constexpr (detail::JSONRecord<T>) {
    try {
      setJSONBody(nlohmann::json(payload).dump(), std::string(kJSONContentType));
    } catch (const std::exception& e) {
      failJSON(core::Errorf("json encoding: {}", e.what()));
    }
    return *this;
  } else {
    std::vector<proton::value> items{proton::value(payload)};
    setBody(proton::value(items));
    return *this;
  }
}

template <typename Write>
MessageBuilder& MessageBuilder::WithListBody(Write&& write) {
  proton::value& body = message_.body();
  body.clear();
  write(body);
  if (body.empty() || body.type() != proton::LIST) {
    failJSON(ErrBodyNotAList);
    return *this;
  }
  has_body_ = true;
  payload_error_ = core::Error();
  return *this;
}

}  // namespace qlv::amqp
