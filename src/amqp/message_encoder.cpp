/*
 * Encodes messages of one fixed kind section by section into a byte vector, and converts between
 * proton::message and those bytes. Each section is built in the encoder's single pn_data_t:
 * beginSection clears it and opens a described value, the caller puts one value, and endSection
 * appends that value's encoding to the output. room_ lasts across sections and messages, so a
 * buffer size that was needed once is tried first from then on. PropertyWriter keeps the first
 * Proton error code of its puts, and Encode reports it through Err after the section is encoded.
 */
#include "amqp/message_encoder.h"

#include <proton/error.h>

namespace qlv::amqp {

namespace {

pn_bytes_t bytesOf(std::string_view s) { return pn_bytes(s.size(), s.data()); }

}  // namespace

EncodedMessage EncodedMessage::Of(const proton::message& m) {
  static thread_local std::vector<char> scratch;
  EncodedMessage out;
  try {
    m.encode(scratch);
    out.bytes = scratch;
  } catch (const std::exception&) {
  }
  // Swapping with an empty vector frees a buffer grown beyond 1 MiB, so one large message does not
  // hold that memory on the thread afterwards.
  if (scratch.capacity() > (std::size_t{1} << 20)) std::vector<char>().swap(scratch);
  return out;
}

proton::message EncodedMessage::Decode() const {
  proton::message m;
  try {
    m.decode(bytes);
  } catch (const std::exception&) {
    // A fresh message is returned, not the partly decoded m.
    return proton::message();
  }
  return m;
}

void PropertyWriter::key(std::string_view key) { check(pn_data_put_string(data_, bytesOf(key))); }

// Only the first non-zero code is kept; later codes, whether failing or not, are ignored.
void PropertyWriter::check(int code) {
  if (code_ == 0) code_ = code;
}

void PropertyWriter::Put(std::string_view k, std::string_view value) {
  key(k);
  check(pn_data_put_string(data_, bytesOf(value)));
}

void PropertyWriter::Put(std::string_view k, std::int64_t value) {
  key(k);
  check(pn_data_put_long(data_, value));
}

void PropertyWriter::Put(std::string_view k, std::uint16_t value) {
  key(k);
  check(pn_data_put_ushort(data_, value));
}

core::Error PropertyWriter::Err() const {
  if (code_ == 0) return {};
  return core::Errorf("application properties: {}", pn_code(code_));
}

MessageEncoder::MessageEncoder(MessageKind kind) : kind_(std::move(kind)), data_(pn_data(64)) {
  EncodedMessage header;
  beginSection(kHeader);
  pn_data_put_list(data_);
  pn_data_enter(data_);
  pn_data_put_bool(data_, false);  // durable
  pn_data_put_ubyte(data_, kind_.priority);
  // The time to live is written in milliseconds, so 72h becomes 259200000.
  pn_data_put_uint(data_, static_cast<std::uint32_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(kind_.ttl).count()));
  // Fails only when memory runs out; a message is then encoded without a header, which gives the
  // defaults: the kind's own values are lost, the message is not.
  if (!endSection(header, "header")) header_ = std::move(header.bytes);
}

MessageEncoder::~MessageEncoder() { pn_data_free(data_); }

core::Error MessageEncoder::properties(EncodedMessage& out, std::chrono::system_clock::time_point created) {
  beginSection(kProperties);
  pn_data_put_list(data_);
  pn_data_enter(data_);
  pn_data_put_null(data_);  // message-id
  pn_data_put_null(data_);  // user-id
  pn_data_put_string(data_, bytesOf(kind_.to));
  pn_data_put_string(data_, bytesOf(kind_.to));  // subject
  pn_data_put_null(data_);                       // reply-to
  pn_data_put_null(data_);                       // correlation-id
  pn_data_put_null(data_);                       // content-type
  pn_data_put_null(data_);                       // content-encoding
  pn_data_put_null(data_);                       // absolute-expiry-time
  pn_data_put_timestamp(
      data_, std::chrono::duration_cast<std::chrono::milliseconds>(created.time_since_epoch()).count());
  return endSection(out, "properties");
}

void MessageEncoder::beginSection(std::uint64_t descriptor) {
  pn_data_clear(data_);
  pn_data_put_described(data_);
  pn_data_enter(data_);
  pn_data_put_ulong(data_, descriptor);
}

core::Error MessageEncoder::codecError(std::string_view what, int code) {
  return core::Errorf("encoding the message's {}: {}", what, pn_code(code));
}

core::Error MessageEncoder::endSection(EncodedMessage& out, std::string_view what) {
  // A described section holds its descriptor and exactly one value.
  pn_data_rewind(data_);
  pn_data_next(data_);
  pn_data_enter(data_);
  pn_data_next(data_);
  // The walk goes rewind, described node, enter, descriptor, value; if nothing follows the
  // descriptor, the caller put no value.
  if (!pn_data_next(data_)) return core::Errorf("encoding the message's {}: no value", what);
  const std::size_t used = out.bytes.size();
  // Encodes after the bytes already in out. With room_ at 1024 and a 3000-byte section, 1024 and
  // 2048 overflow and 4096 fits, and room_ stays 4096 for later sections.
  for (;;) {
    out.bytes.resize(used + room_);
    const ssize_t n = pn_data_encode(data_, out.bytes.data() + used, room_);
    if (n >= 0) {
      out.bytes.resize(used + static_cast<std::size_t>(n));
      return {};
    }
    // Any other error, or room_ past 1 GiB, drops the partial bytes, so out keeps only whole
    // sections.
    if (n != PN_OVERFLOW || room_ > (std::size_t{1} << 30)) {
      out.bytes.resize(used);
      return codecError(what, static_cast<int>(n));
    }
    room_ *= 2;
  }
}

}  // namespace qlv::amqp
