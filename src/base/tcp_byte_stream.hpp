#pragma once

#include "base/byte_stream.hpp"

namespace quill {

// A TCP socket as a ByteStream.
class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(asio::ip::tcp::socket socket);

  Task<Result<std::size_t>> read(std::span<std::uint8_t> into) override;
  Task<Transfer> write(ByteView bytes) override;
  Taken writeNow(ByteView bytes) override;
  void close() override;
  std::string localAddress() const override { return local_; }
  std::string remoteAddress() const override { return remote_; }

  asio::ip::tcp::socket& socket() noexcept { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  int writing_ = 0;  // writes under way, whose bytes a `writeNow` must not overtake
  std::string local_;
  std::string remote_;
};

}  // namespace quill
