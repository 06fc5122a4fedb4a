/*
 * Runs a server and a test body together on one io_context, and supplies the frame reading and
 * writing that raw clients use. Accepted connections are each served by their own task and
 * registered while open, so that the end of the test can close them. With the acceptor closed too,
 * the tasks finish and the run returns before its time limit.
 */
#include "server_fixture.hpp"

#include "base/spawn.hpp"

#include <unistd.h>

namespace quill::test {

ServerFixture::ServerFixture(http::HandlerPtr handler, http2::ServerLimits limits)
    : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), handler_(std::move(handler)), limits_(limits) {
  // Binding to port 0 lets the system choose a free port, which is known only from the bound
  // acceptor.
  port_ = acceptor_.local_endpoint().port();
}

Task<> ServerFixture::acceptLoop() {
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(useTask);
    if (error) co_return;
    socket.set_option(asio::ip::tcp::no_delay(true));
    auto serveOne = [](ServerFixture* fixture, asio::ip::tcp::socket socket) -> Task<> {
      TcpByteStream stream(std::move(socket));
      // The set holds a pointer into this coroutine's frame, so it is removed before the stream
      // goes out of scope.
      fixture->live_.insert(&stream);
      co_await http2::serve(stream, fixture->handler_, fixture->limits_);
      fixture->live_.erase(&stream);
      ++fixture->served_;
    };
    spawnLogged(io_, serveOne(this, std::move(socket)), "test server");
  }
}

bool ServerFixture::run(std::function<Task<>()> test, std::chrono::seconds limit) {
  bool finished = false;
  spawnLogged(io_, acceptLoop(), "test accept loop");
  auto body = [&]() -> Task<> {
    co_await test();
    finished = true;
    boost::system::error_code ignored;
    // Closing the acceptor fails the pending accept, which ends the accept loop.
    acceptor_.close(ignored);
    for (auto* stream : live_) stream->close();
  };
  spawnLogged(io_, body(), "test body");
  io_.run_for(limit);
  return finished;
}

StderrCapture::StderrCapture() : file_(std::tmpfile()) {
  // Text buffered earlier is flushed first, so that it goes to the old destination and not into
  // the capture.
  std::fflush(stderr);
  saved_ = ::dup(2);
  ::dup2(::fileno(file_), 2);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  std::fclose(file_);
}

std::string StderrCapture::text() const {
  std::fflush(stderr);
  std::string content;
  // Descriptor 2 shares this file's offset; reading through to the end leaves it there, so later
  // output is appended.
  std::rewind(file_);
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, file_)) content.append(chunk, n);
  return content;
}

Task<std::optional<RawFrame>> readRawFrame(asio::ip::tcp::socket& socket) {
  std::uint8_t header[9];
  auto [error, n] = co_await asio::async_read(socket, asio::buffer(header), useTask);
  if (error) co_return std::nullopt;
  // The length is 24 bits, highest byte first: 00 10 01 is 4097.
  std::size_t length = (std::size_t{header[0]} << 16) | (std::size_t{header[1]} << 8) | header[2];
  RawFrame frame;
  frame.type = header[3];
  frame.flags = header[4];
  // The mask drops the reserved top bit, which is not part of the stream number.
  frame.streamId = static_cast<std::int32_t>(((header[5] & 0x7f) << 24) | (header[6] << 16) | (header[7] << 8) | header[8]);
  frame.payload.resize(length);
  if (length > 0) {
    auto [payloadError, m] = co_await asio::async_read(socket, asio::buffer(frame.payload), useTask);
    if (payloadError) co_return std::nullopt;
  }
  co_return frame;
}

// The payload must be shorter than 16 MiB, as its length has to fit in three bytes; 1 MiB is
// written as 10 00 00.
std::string rawFrame(std::uint8_t type, std::uint8_t flags, std::int32_t streamId, std::string_view payload) {
  std::string frame;
  frame += static_cast<char>((payload.size() >> 16) & 0xff);
  frame += static_cast<char>((payload.size() >> 8) & 0xff);
  frame += static_cast<char>(payload.size() & 0xff);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  frame += static_cast<char>((streamId >> 24) & 0x7f);
  frame += static_cast<char>((streamId >> 16) & 0xff);
  frame += static_cast<char>((streamId >> 8) & 0xff);
  frame += static_cast<char>(streamId & 0xff);
  frame.append(payload);
  return frame;
}

}  // namespace quill::test
