// MessageEncoder writes the messages of one kind (fixed recipient, subject, time to live and priority)
// section by section with Proton's codec, straight from the caller's values: no proton::message, no
// proton::value per field, no copy of the body between Proton's structures. The header, which never
// changes, is encoded once.
//
// An encoder is used by one thread; its Proton data and buffers are kept from one message to the next.
#pragma once

#include <proton/codec.h>
#include <proton/message.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace qlv::amqp {

// A message as a transfer carries it: its sections encoded by Proton.
struct EncodedMessage {
  std::vector<char> bytes;  // empty: the message could not be encoded

  // m as the C++ sender would encode it; no bytes when Proton cannot encode it. A buffer kept per
  // thread spares the encodings that a first, too small buffer costs (Proton starts over in one twice
  // the size); one grown past 1 MiB is given back.
  static EncodedMessage Of(const proton::message& m);
  // The message Proton reads from the bytes; an empty message when they do not decode.
  proton::message Decode() const;
};

// What every message of a kind carries.
struct MessageKind {
  std::string to;  // also the subject
  core::Duration ttl{};
  std::uint8_t priority = 4;
};

// Application properties written in one message: a map's entries, key then value.
class PropertyWriter {
 public:
  explicit PropertyWriter(pn_data_t* data) : data_(data) {}
  void Put(std::string_view key, std::string_view value);
  void Put(std::string_view key, std::int64_t value);
  void Put(std::string_view key, std::uint16_t value);
  // The first value Proton's codec refused, if any.
  core::Error Err() const;

 private:
  void key(std::string_view key);
  void check(int code);
  pn_data_t* data_;
  int code_ = 0;
};

class MessageEncoder {
 public:
  explicit MessageEncoder(MessageKind kind);
  ~MessageEncoder();
  MessageEncoder(const MessageEncoder&) = delete;
  MessageEncoder& operator=(const MessageEncoder&) = delete;

  // Encodes a message: the kind's header; properties with the kind's recipient and subject and the
  // creation time; the application properties that writeProperties(PropertyWriter&) puts; and the body,
  // the one value that writeBody(pn_data_t*) puts (an AMQP value section), giving 0 or the first error
  // code of Proton's codec. Fails when the codec refused a value, or when the body holds no value.
  template <typename WriteProperties, typename WriteBody>
  core::Expected<EncodedMessage> Encode(std::chrono::system_clock::time_point created,
                                        WriteProperties&& writeProperties, WriteBody&& writeBody) {
    EncodedMessage out;
    // Room for the sections in one allocation: the small ones, and the body as large as the last one.
    out.bytes.reserve(header_.size() + kSmallSections + room_);
    out.bytes.assign(header_.begin(), header_.end());
    if (core::Error err = properties(out, created)) return core::Unexpected(std::move(err));
    PropertyWriter w(data_);
    beginSection(kApplicationProperties);
    pn_data_put_map(data_);
    pn_data_enter(data_);
    writeProperties(w);
    if (core::Error err = endSection(out, "application properties")) return core::Unexpected(std::move(err));
    if (core::Error err = w.Err()) return core::Unexpected(std::move(err));
    beginSection(kAMQPValue);
    const int code = writeBody(data_);
    if (code != 0) return core::Unexpected(codecError("body", code));
    if (core::Error err = endSection(out, "body")) return core::Unexpected(std::move(err));
    return out;
  }

 private:
  static constexpr std::uint64_t kHeader = 0x70;
  static constexpr std::uint64_t kProperties = 0x73;
  static constexpr std::uint64_t kApplicationProperties = 0x74;
  static constexpr std::uint64_t kAMQPValue = 0x77;
  // What the properties and application properties of a message take at the most, but for a long
  // recipient or property text (the buffer then grows once).
  static constexpr std::size_t kSmallSections = 512;

  core::Error properties(EncodedMessage& out, std::chrono::system_clock::time_point created);
  // Starts a described section in the cleared data; endSection encodes it after out's bytes.
  void beginSection(std::uint64_t descriptor);
  core::Error endSection(EncodedMessage& out, std::string_view what);
  static core::Error codecError(std::string_view what, int code);

  const MessageKind kind_;
  pn_data_t* data_;           // Proton's data that each section is written into
  std::vector<char> header_;  // the header section, encoded once
  std::size_t room_ = 1024;   // what a section is first given to be encoded into; grows as needed
};

}  // namespace qlv::amqp
