/*
 * Sets up both ends of a tunnel connection over real loopback TCP for tests. A listener binds a
 * system-chosen port and publishes it in QIL_TUNNEL_PORT, because dialQWIN is given a host but no
 * port. The gateway end then runs either acceptQWIN or the bare responder, which leaves the raw
 * socket to the test. Both ends use the one key from qwinGatewayKey, and a failure on either end
 * surfaces as an exception.
 */
#include "support/qwin_loopback.hpp"

#include "support/environment.hpp"

#include "qwin/accept.hpp"

#include <array>
#include <cstdlib>

namespace quill::testing {

// Generated once, at the first call. If generation throws, the static stays uninitialised and the
// next call tries again.
const noise::KeyPair& qwinGatewayKey() {
  static const noise::KeyPair key = [] {
    auto pair = noise::generateKeyPair();
    if (!pair) throw std::runtime_error(pair.error().message());
    return *pair;
  }();
  return key;
}

QwinScopedEnv::QwinScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied before the variable changes, since getenv's pointer may not survive
  // the change. A variable that was unset leaves old_ empty.
  if (const char* old = std::getenv(name)) old_ = old;
  quill::test::setVariable(name, std::string(value));
}

QwinScopedEnv::~QwinScopedEnv() { quill::test::setVariable(name_, old_); }

QwinListener::QwinListener(asio::any_io_executor executor)
    : acceptor_(executor, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  // Needs the bound acceptor, whose port it publishes. As the later member it is destroyed first,
  // so the variable is restored before the listener closes.
  port_.emplace("QIL_TUNNEL_PORT", std::to_string(port()).c_str());
}

Task<asio::ip::tcp::socket> QwinListener::accept() {
  auto [error, socket] = co_await acceptor_.async_accept(useTask);
  if (error) throw std::runtime_error("accept: " + error.message());
  co_return std::move(socket);
}

Task<QwinLink> qwinLink(qwin::Limits limits) {
  auto executor = co_await asio::this_coro::executor;
  QwinListener listener(executor);
  auto gatewaySide = [&]() -> Task<Result<std::unique_ptr<qwin::Records>>> {
    co_return co_await qwin::acceptQWIN(co_await listener.accept(), qwinGatewayKey(), limits);
  };
  // The accept can finish only once the dial connects, so the two must run together rather than
  // one after the other. A failed Result is still a normal return for the && operator, which is
  // why both are checked afterwards.
  auto [program, gateway] = co_await (
      qwin::dialQWIN(executor, "127.0.0.1", qwinGatewayKey().publicKey, limits) && gatewaySide());
  if (!program || !gateway) {
    throw std::runtime_error("no tunnel connection: " +
                             (!program ? program.error().message() : gateway.error().message()));
  }
  co_return QwinLink{std::move(*program), std::move(*gateway)};
}

Task<QwinRawGateway> qwinRawAccept(QwinListener& listener) {
  auto socket = co_await listener.accept();
  Bytes preamble(qwin::kPreambleSize);
  auto [error, n] = co_await asio::async_read(socket, asio::buffer(preamble), useTask);
  if (error) throw std::runtime_error("preamble: " + error.message());
  // The responder gets the last 48 of the 63 preamble bytes; the first 15 stay available in the
  // returned preamble.
  auto response = noise::respond(qwinGatewayKey(), ByteView(preamble).subspan(15));
  if (!response) throw std::runtime_error("respond: " + response.error().message());
  co_return QwinRawGateway{std::move(socket), std::move(preamble), std::move(*response)};
}

Task<QwinRawLink> qwinRawLink(qwin::Limits limits) {
  auto executor = co_await asio::this_coro::executor;
  QwinListener listener(executor);
  auto gatewaySide = [&]() -> Task<QwinRawGateway> {
    auto gateway = co_await qwinRawAccept(listener);
    auto reply = qwinFrame(gateway.response.reply);
    // With use_awaitable a failed write throws here, so a returned gateway has its reply written.
    co_await asio::async_write(gateway.socket, asio::buffer(reply), asio::use_awaitable);
    co_return std::move(gateway);
  };
  auto [program, gateway] =
      co_await (qwin::dialQWIN(executor, "127.0.0.1", qwinGatewayKey().publicKey, limits) && gatewaySide());
  if (!program) throw std::runtime_error("dial: " + program.error().message());
  co_return QwinRawLink{std::move(*program), std::move(gateway)};
}

Bytes qwinFrame(ByteView body) {
  Bytes frame;
  frame.reserve(2 + body.size());
  // The length field has 16 bits, so a body may hold at most 65535 bytes. A body of 300 bytes is
  // preceded by 01 2C.
  putU16(frame, static_cast<std::uint16_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

Bytes qwinSealedFrame(noise::CipherState& send, ByteView plaintext) { return qwinFrame(send.seal({}, plaintext)); }

Task<Bytes> qwinDrain(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration quiet) {
  Bytes received;
  std::array<std::uint8_t, 65536> chunk;
  asio::steady_timer timer(socket.get_executor());
  for (;;) {
    // Rearmed before each read, so `quiet` limits the gap between pieces, not the total time.
    timer.expires_after(quiet);
    auto outcome = co_await (socket.async_read_some(asio::buffer(chunk), useTask) || timer.async_wait(useTask));
    if (outcome.index() == 1) break;
    auto [error, count] = std::get<0>(outcome);
    // Appended before the error is looked at, so bytes delivered with the end of the stream are
    // kept.
    received.insert(received.end(), chunk.begin(), chunk.begin() + count);
    if (error) break;
  }
  co_return received;
}

}  // namespace quill::testing
