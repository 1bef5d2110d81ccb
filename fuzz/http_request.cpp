// The HTTP request parser with the server's limits, fed the input in pieces as a connection would
// deliver it (the first byte chooses the piece size). Every outcome must be a value: a request, an error
// code, or a need for more input; never an exception.
#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  qlv::http::detail::RequestParser parser(qlv::http::detail::kMaxHeaderBytes, 1 << 20);
  parser.eager(true);
  std::string buffered;
  while (!input.empty() && !parser.is_done()) {
    const auto n = std::min(piece, input.size());
    buffered.append(input.substr(0, n));
    input.remove_prefix(n);
    if (buffered.size() > qlv::http::detail::kMaxBufferBytes) break;  // the connection's buffer limit
    boost::beast::error_code ec;
    for (;;) {
      const auto used = parser.put(boost::asio::buffer(buffered.data(), buffered.size()), ec);
      buffered.erase(0, used);
      if (ec || used == 0 || parser.is_done()) break;
    }
    if (ec == boost::beast::http::error::need_more) continue;
    if (ec) return 0;
  }
  if (parser.is_done()) (void)qlv::http::detail::OriginForm(parser.Get().target);
  return 0;
}
