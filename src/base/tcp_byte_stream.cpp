#include "base/tcp_byte_stream.hpp"

namespace quill {

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.to_string();
  // The brackets keep the port apart from the address's own colons: ::1 with port 443 gives
  // [::1]:443.
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

TcpByteStream::TcpByteStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ignored;
  if (auto local = socket_.local_endpoint(ignored); !ignored) local_ = endpointText(local);
  if (auto remote = socket_.remote_endpoint(ignored); !ignored) remote_ = endpointText(remote);
}

Task<Result<std::size_t>> TcpByteStream::read(std::span<std::uint8_t> into) {
  if (into.empty()) co_return std::size_t{0};
  auto [error, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), useTask);
  // The peer's orderly end also arrives as an error code (asio's eof), so a count of 0 comes only
  // from an empty `into`.
  if (error) co_return Error::fromCode(error);
  co_return n;
}

Task<Transfer> TcpByteStream::write(ByteView bytes) {
  ++writing_;
  auto [error, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), useTask);
  --writing_;
  if (error) co_return Transfer{n, Error::fromCode(error)};
  co_return Transfer{n, std::nullopt};
}

Taken TcpByteStream::writeNow(ByteView bytes) {
  if (writing_ > 0 || bytes.empty()) return {};
  boost::system::error_code error;
  // A synchronous send must not wait for the peer; the asynchronous ones are unaffected.
  if (!socket_.non_blocking()) socket_.non_blocking(true, error);
  if (error) return {};
  const std::size_t sent = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
  return {error ? 0 : sent, false};
}

void TcpByteStream::close() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace quill
