#include "platform/socket.hpp"

#include <winsock2.h>

namespace quill::platform {

std::optional<NativeSocket> openSocket(int family, int type, int protocol) {
  // Overlapped, as every socket the system's own socket() makes; not inherited by child processes.
  const SOCKET socket =
      ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return std::nullopt;
  return socket;
}

int closeSocket(NativeSocket socket) { return ::closesocket(socket); }

bool socketReady(NativeSocket socket, bool reading) {
  WSAPOLLFD probe{};
  probe.fd = socket;
  probe.events = reading ? POLLRDNORM : POLLWRNORM;
  return ::WSAPoll(&probe, 1, 0) > 0;
}

}  // namespace quill::platform
