#include "platform/socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quill::platform {

std::optional<NativeSocket> openSocket(int family, int type, int protocol) {
  // Set in the creating call, so that a fork and exec on another thread cannot inherit the
  // descriptor first.
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return std::nullopt;
  return fd;
}

int closeSocket(NativeSocket socket) { return ::close(socket); }

boost::system::error_code lastSocketError() { return {errno, boost::system::system_category()}; }

void enableKeepAlive(NativeSocket socket, std::chrono::seconds idle, std::chrono::seconds interval) {
  const int on = 1;
  const int idleSeconds = static_cast<int>(idle.count());
  const int intervalSeconds = static_cast<int>(interval.count());
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
}

bool socketReady(NativeSocket socket, bool reading) {
  pollfd probe{socket, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
  // The zero timeout makes poll return at once, and POLLERR or POLLHUP count as ready though they
  // were not requested.
  return ::poll(&probe, 1, 0) > 0;
}

void allowRebind(asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ignored;
  acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
}

}  // namespace quill::platform
