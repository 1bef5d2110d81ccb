// The settings of a sending link, shared by the connection and the engine that opens the link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qlv::amqp {

// AMQP terminus durability.
enum class Durability : std::uint32_t { kNone = 0, kConfiguration = 1, kUnsettledState = 2 };

// Options for creating a sending link; used only when no sender of that name is cached.
struct SenderOptions {
  std::string name;                             // link name; empty: the sender name
  std::vector<std::string> sourceCapabilities;  // symbols
  Durability sourceDurability = Durability::kNone;
  Durability targetDurability = Durability::kNone;
};

}  // namespace qlv::amqp
