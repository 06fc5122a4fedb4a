#include "support/e2e_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace quill::test {
namespace {

using Clock = std::chrono::steady_clock;

nghttp2_nv field(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

TunnelProbe::TunnelProbe(std::uint16_t pipePort, std::string authority) : authority_(std::move(authority)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(pipePort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &TunnelProbe::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &TunnelProbe::onFrameReceived);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &TunnelProbe::onStreamClose);
  nghttp2_session_client_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  if (!flush(Clock::now() + std::chrono::seconds(5))) broken_ = true;
}

TunnelProbe::~TunnelProbe() {
  if (session_ != nullptr) nghttp2_session_del(session_);
  if (fd_ >= 0) ::close(fd_);
}

int TunnelProbe::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength, std::uint8_t,
                          void* self) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  const std::string_view fieldName(reinterpret_cast<const char*>(name), nameLength);
  const std::string_view fieldValue(reinterpret_cast<const char*>(value), valueLength);
  if (fieldName == ":status" && fieldValue == "200") ++static_cast<TunnelProbe*>(self)->okay_;
  return 0;
}

int TunnelProbe::onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
    ++static_cast<TunnelProbe*>(self)->pingsAcked_;
  }
  return 0;
}

int TunnelProbe::onStreamClose(nghttp2_session*, std::int32_t, std::uint32_t, void* self) {
  --static_cast<TunnelProbe*>(self)->pending_;
  return 0;
}

bool TunnelProbe::flush(Clock::time_point deadline) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto length = nghttp2_session_mem_send(session_, &data);
    if (length < 0) return false;
    if (length == 0) return true;
    std::size_t sent = 0;
    while (sent < static_cast<std::size_t>(length)) {
      pollfd writable{fd_, POLLOUT, 0};
      if (::poll(&writable, 1, millisecondsLeft(deadline)) <= 0) return false;
      const ssize_t n = ::send(fd_, data + sent, static_cast<std::size_t>(length) - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
  }
}

testing::AssertionResult TunnelProbe::exchange(const std::string& path, int requests,
                                               std::chrono::milliseconds limit) {
  if (!connected() || broken_) return testing::AssertionFailure() << "the probe's connection is gone";
  const auto deadline = Clock::now() + limit;
  pending_ = requests;
  okay_ = 0;
  const int pingsBefore = pingsAcked_;
  const std::vector<nghttp2_nv> fields = {field(":method", "GET"), field(":scheme", "https"),
                                          field(":authority", authority_), field(":path", path)};
  for (int i = 0; i < requests; ++i) {
    if (nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), nullptr, nullptr) < 0) {
      return testing::AssertionFailure() << "nghttp2 took no request";
    }
  }
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
  const auto missing = [&] {
    return testing::AssertionFailure() << requests - pending_ << " of " << requests << " requests ended ("
                                       << okay_ << " with 200), PING " << (pingsAcked_ > pingsBefore ? "" : "not ")
                                       << "acknowledged";
  };
  while (pending_ > 0 || pingsAcked_ == pingsBefore) {
    // Writes first: the requests, then whatever the session owes the program (SETTINGS and PING
    // acknowledgements, window updates).
    if (!flush(deadline)) {
      broken_ = true;
      return missing() << "; sending failed or timed out";
    }
    pollfd readable{fd_, POLLIN, 0};
    const int ready = ::poll(&readable, 1, millisecondsLeft(deadline));
    if (ready == 0) return missing() << " within " << limit.count() << " ms";
    std::uint8_t buffer[16384];
    const ssize_t n = ready < 0 ? -1 : ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || nghttp2_session_mem_recv(session_, buffer, static_cast<std::size_t>(n)) < 0) {
      broken_ = true;
      return missing() << "; the connection ended";
    }
  }
  answered_ += okay_;
  if (!flush(deadline)) broken_ = true;
  if (okay_ != requests) return testing::AssertionFailure() << okay_ << " of " << requests << " answered with 200";
  return testing::AssertionSuccess();
}

}  // namespace quill::test
