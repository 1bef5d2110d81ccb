// Start-up and shutdown notifications to the service manager (systemd's sd_notify protocol) and its
// watchdog. Without NOTIFY_SOCKET in the environment every call does nothing.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "core/context.h"
#include "core/wait_group.h"

namespace qlv::sdnotify {

// Sends one state line such as "READY=1" or "STOPPING=1". Failures are logged at debug level only: the
// service runs the same with or without a manager listening.
void Notify(std::string_view state);

// Sends "READY=1" once a TCP connection to 127.0.0.1:port opens (the server answers), trying for at most
// `limit`; port 0 sends at once. Gives whether READY=1 was sent: without it the manager's start
// time-out ends a service whose server never came up.
bool NotifyReadyWhenAccepting(int port, std::chrono::milliseconds limit);

// When the manager asks for a watchdog (WATCHDOG_USEC), starts a task on wg that every half period sends
// "WATCHDOG=1" if alive() says the service's own tasks still work, and nothing otherwise (so the manager
// restarts a service that hangs). The task ends when ctx is cancelled. Gives whether a task was started.
bool StartWatchdog(const core::ContextPtr& ctx, core::WaitGroup& wg, std::function<bool()> alive);

// Whether a TCP connection to 127.0.0.1:port opens within `timeout`: the server's accept loop answers.
bool PortAccepts(int port, std::chrono::milliseconds timeout);

}  // namespace qlv::sdnotify
