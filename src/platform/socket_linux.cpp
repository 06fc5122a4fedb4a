#include "platform/socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quill::platform {

std::optional<NativeSocket> openSocket(int family, int type, int protocol) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return std::nullopt;
  return fd;
}

int closeSocket(NativeSocket socket) { return ::close(socket); }

bool socketReady(NativeSocket socket, bool reading) {
  pollfd probe{socket, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
  return ::poll(&probe, 1, 0) > 0;
}

}  // namespace quill::platform
