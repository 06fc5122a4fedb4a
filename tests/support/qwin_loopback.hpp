#pragma once

// Loopback fixtures for the gateway connection: a real TCP listener on 127.0.0.1 (port 0), the project's own
// responder (acceptQWIN) on one end, dialQWIN on the other, and a runner for coroutine test bodies.

#include "base/asio.hpp"
#include "noise/handshake.hpp"
#include "qwin/records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace quill::testing {

using namespace std::chrono_literals;

// Runs `body` on a fresh io_context until it finishes (at most `limit`) and returns its value; whatever else
// still runs on that io_context is dropped with it.
template <class T>
T runQwinTask(Task<T> body, std::chrono::steady_clock::duration limit = 20s) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result.emplace(std::move(value));
    io.stop();
  });
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  if (!result) {
    ADD_FAILURE() << "the test body did not finish in time";
    throw std::runtime_error("test body hung");
  }
  return std::move(*result);
}

inline void runQwinTask(Task<void> body, std::chrono::steady_clock::duration limit = 20s) {
  runQwinTask<bool>([](Task<void> inner) -> Task<bool> {
    co_await std::move(inner);
    co_return true;
  }(std::move(body)), limit);
}

// The stand-in gateway's static key, the same for the whole test program.
const noise::KeyPair& qwinGatewayKey();

// Sets an environment variable for one test and restores the old value afterwards.
class QwinScopedEnv {
 public:
  QwinScopedEnv(const char* name, const char* value);
  ~QwinScopedEnv();
  QwinScopedEnv(const QwinScopedEnv&) = delete;
  QwinScopedEnv& operator=(const QwinScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A listener on 127.0.0.1 with an OS-chosen port, which QIL_TUNNEL_PORT names while it lives.
class QwinListener {
 public:
  explicit QwinListener(asio::any_io_executor executor);
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  Task<asio::ip::tcp::socket> accept();

 private:
  asio::ip::tcp::acceptor acceptor_;
  std::optional<QwinScopedEnv> port_;
};

// Both ends of one tunnel connection: the program's (from dialQWIN) and the gateway's (from acceptQWIN).
struct QwinLink {
  std::unique_ptr<qwin::Records> program;
  std::unique_ptr<qwin::Records> gateway;
};
Task<QwinLink> qwinLink(qwin::Limits limits = {});

// A gateway end without the record layer, for writing and reading raw wire bytes: its socket, the preamble it
// read, and the responder's outcome (reply not yet written).
struct QwinRawGateway {
  asio::ip::tcp::socket socket;
  Bytes preamble;
  noise::Response response;
};
// Accepts one connection on `listener`, reads the 63-byte preamble and runs the responder on it.
Task<QwinRawGateway> qwinRawAccept(QwinListener& listener);

// The program's end from dialQWIN and a raw gateway end that has already written its genuine reply.
struct QwinRawLink {
  std::unique_ptr<qwin::Records> program;
  QwinRawGateway gateway;
};
Task<QwinRawLink> qwinRawLink(qwin::Limits limits = {});

// A frame: the 2-byte big-endian length, then `body`.
Bytes qwinFrame(ByteView body);
// A record frame sealed by `send` with empty associated data.
Bytes qwinSealedFrame(noise::CipherState& send, ByteView plaintext);

// Whatever `socket` receives until `quiet` passes without a byte or the stream ends.
Task<Bytes> qwinDrain(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration quiet = 50ms);

}  // namespace quill::testing
