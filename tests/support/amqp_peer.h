// A controllable AMQP 1.0 peer for tests: a Qpid Proton container in server mode on its own thread,
// listening on 127.0.0.1 with a port chosen by the system, over plain TCP or TLS. Tests tell it how to
// answer (outcomes, refused attaches, closed or dropped connections, detached links, credit) and read
// back what it received with the AMQP types intact.
//
// Thread safety: every public member may be called from any thread. Proton objects live only on the
// peer's own container thread; controls are handed over to it and return once they have been applied.
#pragma once

#include <proton/message.hpp>
#include <proton/symbol.hpp>
#include <proton/terminus.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace qlv::testsupport {

// A CA and a server certificate for 127.0.0.1 and localhost, as PEM files in a directory of their own.
struct TestCertificates {
  std::string dir;        // removed by the owner when no longer needed (RemoveDir)
  std::string ca_file;    // the CA certificate that verifies cert_file
  std::string cert_file;  // server certificate, SAN IP:127.0.0.1 and DNS:localhost
  std::string key_file;   // its private key (unencrypted)
};

// Generates a fresh CA and server certificate with the openssl command in a new temporary directory.
// Each call makes a distinct CA, so a second call gives a "wrong CA" for verification tests.
core::Expected<TestCertificates> MakeTestCertificates();

// Removes a directory tree (best effort).
void RemoveDir(const std::string& dir);

// How the peer answers an incoming transfer.
enum class Outcome {
  kAccept,    // settle with accepted
  kReject,    // settle with rejected, carrying the condition set with SetOutcome
  kRelease,   // settle with released
  kModify,    // settle with modified (delivery-failed, undeliverable-here)
  kWithhold,  // never settle: the sender waits for an outcome that does not come
};

struct PeerOptions {
  // Serve TLS with a generated certificate (see AMQPPeer::CAFile). Otherwise plain TCP.
  bool tls = false;
  // SASL mechanisms offered to clients. Proton's built-in SASL (no Cyrus) serves only ANONYMOUS (and
  // EXTERNAL): it cannot check a PLAIN password, so a PLAIN client fails against this peer; PLAIN with a
  // real password check is tested against the RabbitMQ test service. Empty: no SASL layer; a client
  // that sends the AMQP header directly is served.
  std::string sasl_mechanisms = "ANONYMOUS";
  // Credit granted to each incoming link when it opens; 0 leaves the sender without credit. One credit
  // is given back per received transfer unless SetInitialCredit was called.
  std::uint32_t initial_credit = 100;
  // Port to listen on; 0 lets the system choose (see AMQPPeer::Port).
  std::uint16_t port = 0;
  // false: received messages are only counted (MessageCount), not kept; for long load runs.
  bool record_messages = true;
};

// One received transfer.
struct ReceivedMessage {
  proton::message message;
  std::string link_name;
  std::string target_address;
  bool settled_by_sender = false;  // pre-settled transfer
};

// One sending link that a client attached to the peer (recorded even when refused).
struct AttachRecord {
  std::string link_name;
  std::string target_address;
  enum proton::terminus::durability_mode source_durability = proton::terminus::NONDURABLE;
  enum proton::terminus::durability_mode target_durability = proton::terminus::NONDURABLE;
  std::vector<proton::symbol> source_capabilities;
};

// One AMQP connection opened by a client.
struct ConnectionRecord {
  std::string container_id;    // the client's container id
  std::string virtual_host;    // host name from the open frame
  std::string sasl_mechanism;  // "" when there was no SASL layer
  std::string sasl_user;       // authenticated user ("anonymous" for ANONYMOUS)
  std::uint32_t idle_timeout_ms = 0;
  std::uint32_t max_frame_size = 0;  // from the open frame
};

class AMQPPeer {
 public:
  // Starts listening. Fails when the listener cannot open or the certificates cannot be made.
  static core::Expected<std::unique_ptr<AMQPPeer>> Start(PeerOptions options = {});
  ~AMQPPeer();  // stops the container and joins its thread
  AMQPPeer(const AMQPPeer&) = delete;
  AMQPPeer& operator=(const AMQPPeer&) = delete;

  std::uint16_t Port() const;
  // "amqp://127.0.0.1:PORT" or "amqps://127.0.0.1:PORT".
  std::string Url() const;
  // CA file that verifies the peer's TLS certificate; empty without TLS.
  std::string CAFile() const;

  // Controls; each applies to deliveries/links/connections from now on and returns once in effect.
  // Outcome of every later transfer. For kReject the condition (e.g. "amqp:internal-error") and
  // description go into the rejected outcome's error.
  void SetOutcome(Outcome outcome, std::string condition = "amqp:internal-error",
                  std::string description = "rejected by test peer");
  // Refuse later attaches: the link is opened and closed at once with this error condition.
  // An empty condition accepts attaches again.
  void RefuseAttaches(std::string condition, std::string description = "attach refused by test peer");
  // Credit granted to links opened from now on; also stops giving credit back per transfer, so a link
  // gets exactly this much until GrantCredit.
  void SetInitialCredit(std::uint32_t credit);
  // Adds credit to every open incoming link.
  void GrantCredit(std::uint32_t credit);
  // Settles every withheld delivery with the given outcome (not kWithhold).
  void SettleWithheld(Outcome outcome);
  // Closes every open connection with an AMQP close carrying this error condition.
  void CloseConnections(std::string condition = "amqp:connection:forced",
                        std::string description = "closed by test peer");
  // Drops every open connection: TCP closed without an AMQP close frame.
  void DropConnections();
  // Detaches (closes) every open incoming link from the peer side with this error condition.
  void DetachLinks(std::string condition = "amqp:link:detach-forced",
                   std::string description = "detached by test peer");

  // Records (copies, safe to keep).
  std::vector<ReceivedMessage> Messages() const;
  std::vector<AttachRecord> Attaches() const;
  std::vector<ConnectionRecord> Connections() const;  // one per AMQP open received
  int TransportCount() const;                         // connections accepted (TCP/TLS level), opened or not
  int OpenLinkCount() const;                          // incoming links currently open
  int OpenConnectionCount() const;

  // Wait until at least n records exist (or the count reaches n); false when the time runs out.
  bool WaitForMessages(std::size_t n, core::Duration timeout) const;
  std::size_t MessageCount() const;
  bool WaitForAttaches(std::size_t n, core::Duration timeout) const;
  bool WaitForConnections(std::size_t n, core::Duration timeout) const;
  bool WaitForOpenConnections(int n, core::Duration timeout) const;  // exactly n open
  bool WaitForOpenLinks(int n, core::Duration timeout) const;        // exactly n open
  // Transfers that reached the peer but are withheld (unsettled) now.
  bool WaitForWithheld(std::size_t n, core::Duration timeout) const;

  struct Impl;

 private:
  explicit AMQPPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Accepts TCP connections on 127.0.0.1 (system-chosen port) and never writes a byte: a dial against it
// never completes the AMQP open. Connections stay open until the listener is destroyed.
class SilentListener {
 public:
  static core::Expected<std::unique_ptr<SilentListener>> Start();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t Port() const;
  std::string Url() const;  // "amqp://127.0.0.1:PORT"
  int AcceptedCount() const;
  bool WaitForAccepted(int n, core::Duration timeout) const;
  // Connections accepted so far that the client has closed (read gave end of stream or error).
  int ClosedByClientCount() const;
  bool WaitForClosedByClient(int n, core::Duration timeout) const;

  struct Impl;

 private:
  explicit SilentListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Options of the small blocking receiver below.
struct ReceiveOptions {
  std::string user{};  // SASL PLAIN when set
  std::string password{};
  std::string ca_file{};  // for amqps URLs: trust this CA (chain verified; host name not checked)
};

// Connects to url ("amqp://host:port" or "amqps://..."), attaches a receiver to address, and gives the
// first message that arrives (accepted), or an error when none arrives within timeout or the broker
// refuses. Runs its own container; safe to call from any test thread. (RabbitMQ 3.10 cannot take an
// amqp-value body holding a list: send it e.g. a string body.)
core::Expected<proton::message> ReceiveOne(const std::string& url, const std::string& address,
                                           core::Duration timeout, const ReceiveOptions& options = {});

// Test-service environment (set by tests/support/services.sh). Empty when unset.
std::string EnvOr(const char* name, std::string fallback = "");

}  // namespace qlv::testsupport
