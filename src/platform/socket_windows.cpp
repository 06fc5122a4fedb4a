#include "platform/socket.hpp"

#include <winsock2.h>
// After winsock2.h, which it builds on.
#include <mstcpip.h>

namespace quill::platform {

std::optional<NativeSocket> openSocket(int family, int type, int protocol) {
  // Overlapped, as every socket the system's own socket() makes; not inherited by child processes.
  const SOCKET socket =
      ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return std::nullopt;
  return socket;
}

int closeSocket(NativeSocket socket) { return ::closesocket(socket); }

boost::system::error_code lastSocketError() { return {::WSAGetLastError(), boost::system::system_category()}; }

void enableKeepAlive(NativeSocket socket, std::chrono::seconds idle, std::chrono::seconds interval) {
  // One call sets both times, in milliseconds.
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(idle).count());
  settings.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(interval).count());
  DWORD returned = 0;
  ::WSAIoctl(socket, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned, nullptr, nullptr);
}

bool socketReady(NativeSocket socket, bool reading) {
  WSAPOLLFD probe{};
  probe.fd = socket;
  probe.events = reading ? POLLRDNORM : POLLWRNORM;
  return ::WSAPoll(&probe, 1, 0) > 0;
}

void allowRebind(asio::ip::tcp::acceptor&) {}

}  // namespace quill::platform
