#pragma once

#include <chrono>
#include <optional>

#include "base/asio.hpp"

namespace quill::platform {

// A socket as the system names it; the same type curl uses for its sockets.
using NativeSocket = asio::ip::tcp::socket::native_handle_type;

// A new socket that child processes do not inherit; nothing when the system refuses.
std::optional<NativeSocket> openSocket(int family, int type, int protocol);
// Closes a socket opened by openSocket: 0 on success, as curl's close callback reports it.
int closeSocket(NativeSocket socket);
// Why the last socket call on this thread failed, for calls that report failure by their result alone.
boost::system::error_code lastSocketError();
// Turns on TCP keep-alive: a probe after `idle` without traffic, then one every `interval`.
void enableKeepAlive(NativeSocket socket, std::chrono::seconds idle, std::chrono::seconds interval);
// Whether the socket could be read (or written) now without waiting. Also true when it has an error to report.
bool socketReady(NativeSocket socket, bool reading);
// Lets an open listener bind a port whose earlier connections still linger (TIME_WAIT), as a program started
// again at once needs. Windows allows that already, and its SO_REUSEADDR would let a second listener take a port
// in use: there it does nothing.
void allowRebind(asio::ip::tcp::acceptor& acceptor);

}  // namespace quill::platform
