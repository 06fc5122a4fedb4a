/*
 * Turns an accepted TCP socket into a record layer by answering the QWIN handshake on it.
 * answerPreamble checks a fixed head, reads the message whose length that head gives and writes
 * back a length-prefixed reply. acceptQWIN races this against the handshake timer and builds
 * Records only once the reply is written.
 */
#include "qwin/accept.hpp"

#include "qwin/watchdog.hpp"

#include <algorithm>
#include <array>

namespace quill::qwin {
namespace {

using tcp = asio::ip::tcp;

// 4 + 1 + 8 + 2 bytes: the identifier fills offsets 5 to 12 and the length starts at 13.
constexpr std::size_t kPreambleHead = 15;  // "QWIN", version, key identifier, message length

// Reads exactly the preamble (nothing behind it: the initiator sends no record before the reply) and answers.
Task<Result<noise::Response>> answerPreamble(tcp::socket& socket, const noise::KeyPair& staticKey,
                                             ByteView payload) {
  std::array<std::uint8_t, kPreambleHead> head;
  if (auto [error, n] = co_await asio::async_read(socket, asio::buffer(head), useTask); error) {
    co_return Error::fromCode(error);
  }
  const auto expectedID = noise::keyID(staticKey.publicKey);
  if (!std::equal(head.begin(), head.begin() + 4, "QWIN") || head[4] != kVersion) {
    co_return Error("qwin: not a QWIN preamble");
  }
  if (!std::equal(expectedID.begin(), expectedID.end(), head.begin() + 5)) {
    co_return Error("qwin: the preamble names another gateway key");
  }
  // Sized only after name, version and key have matched; two length bytes keep it to 65535 bytes
  // at most.
  Bytes message(getU16(head.data() + 13));
  if (auto [error, n] = co_await asio::async_read(socket, asio::buffer(message), useTask); error) {
    co_return Error::fromCode(error);
  }
  auto response = noise::respond(staticKey, message, payload);
  if (!response) co_return response.error();

  Bytes frame;
  frame.reserve(2 + response->reply.size());
  putU16(frame, static_cast<std::uint16_t>(response->reply.size()));
  frame.insert(frame.end(), response->reply.begin(), response->reply.end());
  if (auto [error, n] = co_await asio::async_write(socket, asio::buffer(frame), useTask); error) {
    co_return Error::fromCode(error);
  }
  co_return std::move(*response);
}

}  // namespace

Task<Result<std::unique_ptr<Records>>> acceptQWIN(tcp::socket socket, const noise::KeyPair& staticKey, Limits limits,
                                                   ByteView payload, std::size_t readBuffer) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  asio::steady_timer limit(socket.get_executor(), deadlineAfter(limits.handshake));
  // A failed answer comes back as a value, not an exception, so it too ends the race with index 0;
  // index 1 means the timer ran out first.
  auto outcome = co_await (answerPreamble(socket, staticKey, payload) || limit.async_wait(useTask));
  if (outcome.index() == 1) {
    socket.close(ignored);
    co_return Error("qwin: no handshake within the time limit", ErrorKind::timeout);
  }
  auto& response = std::get<0>(outcome);
  if (!response) {
    socket.close(ignored);
    co_return response.error();
  }
  // The exact reads above leave nothing over, hence the empty Bytes where dialQWIN passes what it
  // read behind the reply.
  co_return std::make_unique<Records>(std::move(socket), Bytes{}, std::move(response->send),
                                      std::move(response->receive), limits, readBuffer);
}

}  // namespace quill::qwin
