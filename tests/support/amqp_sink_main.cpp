// amqp_sink: a stand-alone AMQP 1.0 peer that accepts every link and message on 127.0.0.1:PORT and
// counts them; for load runs of the service (scripts/bench-e2e).
//
//   amqp_sink PORT   (prints "listening PORT", then the message count once per second; ends on SIGTERM)
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/amqp_peer.h"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  qlv::testsupport::PeerOptions options;
  options.port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
  options.record_messages = false;
  options.sasl_mechanisms = "";
  auto peer = qlv::testsupport::AMQPPeer::Start(options);
  if (!peer) {
    std::fprintf(stderr, "amqp_sink: %s\n", peer.error().Text().c_str());
    return 1;
  }
  std::printf("listening %u\n", (*peer)->Port());
  std::fflush(stdout);
  timespec second{1, 0};
  for (;;) {
    const int sig = sigtimedwait(&set, nullptr, &second);
    std::printf("messages %zu\n", (*peer)->MessageCount());
    std::fflush(stdout);
    if (sig > 0) return 0;
  }
}
