// Record-layer figures on this machine, all in one run and on one core:
//  (a) records written and flushed into a loopback socket and read and opened at the other end,
//  (b) the AES-256-GCM ceiling of one core from OpenSSL's own EVP loop (what `openssl speed -evp aes-256-gcm`
//      shows for 16384-byte blocks),
//  (c) complete handshakes per second, initiator and responder,
//  (d) frames of the same records' sizes written into a plain loopback socket and read at the other end, one system
//      call each as the record layer makes them, with no cryptography.
// The ratio line is (a) at 65519 bytes against half of (b): each byte is sealed once and opened once. Every byte
// also crosses the socket, so the line after it is (a) against the composite ceiling of one core, where each byte
// is sealed once, opened once and copied through the socket once: 1 / (2/AES + 1/plain), at 65519 bytes.

#include "base/asio.hpp"
#include "noise/handshake.hpp"
#include "qwin/accept.hpp"
#include "qwin/records.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using namespace quill;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

struct Link {
  std::unique_ptr<qwin::Records> program;
  std::unique_ptr<qwin::Records> gateway;
};

asio::awaitable<Link> openLink(const noise::KeyPair& gatewayKey) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
  ::setenv("QIL_TUNNEL_PORT", std::to_string(acceptor.local_endpoint().port()).c_str(), 1);
  auto gatewaySide = [&]() -> Task<Result<std::unique_ptr<qwin::Records>>> {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    co_return co_await qwin::acceptQWIN(std::move(socket), gatewayKey);
  };
  auto [program, gateway] =
      co_await (qwin::dialQWIN(executor, "127.0.0.1", gatewayKey.publicKey) && gatewaySide());
  if (!program || !gateway) throw std::runtime_error("no loopback tunnel connection");
  co_return Link{std::move(*program), std::move(*gateway)};
}

asio::awaitable<bool> sendRecords(qwin::Records& records, std::size_t size, std::size_t count) {
  const Bytes plaintext(size, 0x5a);
  for (std::size_t i = 0; i < count; ++i) {
    if (!co_await records.write(plaintext) || !co_await records.flush()) co_return false;
  }
  co_return true;
}

// Read as the tunnel's byte stream reads: each record opened straight into the reader's buffer.
asio::awaitable<bool> receiveRecords(qwin::Records& records, std::size_t size, std::size_t count) {
  Bytes room(65536);
  for (std::size_t i = 0; i < count; ++i) {
    auto record = co_await records.readInto(room, std::chrono::seconds(60));
    if (!record || record->size() != size) co_return false;
  }
  co_return true;
}

// (a): plaintext bytes per second through write + flush and read + open, both ends on this thread.
double recordThroughput(const noise::KeyPair& gatewayKey, std::size_t size, std::size_t totalBytes) {
  asio::io_context io(1);
  double rate = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto link = co_await openLink(gatewayKey);
        // A short warm-up lets the socket buffers grow to their working size.
        co_await (sendRecords(*link.program, size, 200) && receiveRecords(*link.gateway, size, 200));
        const std::size_t count = totalBytes / size;
        const auto start = Clock::now();
        auto [sent, received] =
            co_await (sendRecords(*link.program, size, count) && receiveRecords(*link.gateway, size, count));
        const auto elapsed = Clock::now() - start;
        if (!sent || !received) throw std::runtime_error("the transfer failed");
        rate = static_cast<double>(count * size) / seconds(elapsed);
        link.program->close();
        link.gateway->close();
      },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  io.run();
  return rate;
}

// asio's async_write and async_read hand the socket at most 64 KiB a call, which would take two system calls for
// each frame here, where the record layer takes one; this hands it the whole rest.
struct WholeRest {
  std::size_t operator()(const boost::system::error_code& error, std::size_t) const noexcept {
    return error ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

asio::awaitable<void> writePlain(asio::ip::tcp::socket& socket, std::size_t frame, std::size_t count) {
  const Bytes data(frame, 0x5a);
  for (std::size_t i = 0; i < count; ++i) {
    co_await asio::async_write(socket, asio::buffer(data), WholeRest{}, asio::use_awaitable);
  }
}

asio::awaitable<void> readPlain(asio::ip::tcp::socket& socket, std::size_t frame, std::size_t count) {
  Bytes room(frame);
  for (std::size_t i = 0; i < count; ++i) {
    co_await asio::async_read(socket, asio::buffer(room), WholeRest{}, asio::use_awaitable);
  }
}

// (d): the bytes of records of `size` through a loopback socket, both ends on this thread, with the tunnel's socket
// options. Each write and each read is one frame as the record layer puts it on the wire (its length field, the
// plaintext and the tag: 65537 bytes for 65519, which costs the kernel more than 65519 would), and the rate counts
// the plaintext bytes the frames stand for, as (a) does.
double plainThroughput(std::size_t size, std::size_t totalBytes) {
  const std::size_t frame = 2 + size + noise::kTagSize;
  asio::io_context io(1);
  double rate = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
        asio::ip::tcp::socket writer(executor);
        asio::ip::tcp::socket reader(executor);
        auto accepting = [&]() -> asio::awaitable<void> {
          reader = co_await acceptor.async_accept(asio::use_awaitable);
        };
        co_await (writer.async_connect(acceptor.local_endpoint(), asio::use_awaitable) && accepting());
        writer.set_option(asio::ip::tcp::no_delay(true));
        reader.set_option(asio::ip::tcp::no_delay(true));
        co_await (writePlain(writer, frame, 200) && readPlain(reader, frame, 200));
        const std::size_t count = totalBytes / size;
        const auto start = Clock::now();
        co_await (writePlain(writer, frame, count) && readPlain(reader, frame, count));
        rate = static_cast<double>(count * size) / seconds(Clock::now() - start);
      },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  io.run();
  return rate;
}

// (b): the EVP loop of `openssl speed -evp aes-256-gcm`: one context, EVP_EncryptUpdate over one buffer.
double aesGcmCeiling(std::size_t block, Clock::duration span) {
  unsigned char key[32] = {1};
  unsigned char iv[12] = {2};
  Bytes buffer(block, 0x33);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv) != 1) {
    throw std::runtime_error("AES-256-GCM unavailable");
  }
  std::size_t bytes = 0;
  const auto start = Clock::now();
  Clock::duration elapsed{};
  do {
    for (int i = 0; i < 64; ++i) {
      int written = 0;
      EVP_EncryptUpdate(ctx, buffer.data(), &written, buffer.data(), static_cast<int>(block));
      bytes += block;
    }
    elapsed = Clock::now() - start;
  } while (elapsed < span);
  EVP_CIPHER_CTX_free(ctx);
  return static_cast<double>(bytes) / seconds(elapsed);
}

struct HandshakeRates {
  double initiator;
  double responder;
};

// (c): initiate + finish for the program's side, respond for the gateway's, each timed on its own.
HandshakeRates handshakeRates(const noise::KeyPair& gatewayKey, int count) {
  Clock::duration initiator{};
  Clock::duration responder{};
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    auto initiation = noise::initiate(gatewayKey.publicKey);
    auto t1 = Clock::now();
    if (!initiation) throw std::runtime_error(initiation.error().message());
    auto response = noise::respond(gatewayKey, initiation->message);
    auto t2 = Clock::now();
    if (!response) throw std::runtime_error(response.error().message());
    auto states = std::move(initiation->finish)(response->reply);
    auto t3 = Clock::now();
    if (!states) throw std::runtime_error(states.error().message());
    initiator += (t1 - t0) + (t3 - t2);
    responder += t2 - t1;
  }
  return {count / seconds(initiator), count / seconds(responder)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total = argc > 1 ? std::stoull(argv[1]) << 20 : std::size_t{2048} << 20;
  // "records" or "plain" runs that 65519-byte figure alone, for a profiler or strace.
  const std::string only = argc > 2 ? argv[2] : "";
  auto key = noise::generateKeyPair();
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().message().c_str());
    return 1;
  }
  try {
    if (only == "records" || only == "plain") {
      const double rate = only == "records" ? recordThroughput(*key, 65519, total) : plainThroughput(65519, total);
      std::printf("%s, 65519 bytes: %8.1f MB/s\n", only.c_str(), rate / 1e6);
      return 0;
    }
    const double small = recordThroughput(*key, 16384, total / 2);
    const double large = recordThroughput(*key, 65519, total);
    const double ceiling = aesGcmCeiling(16384, std::chrono::seconds(2));
    const auto handshakes = handshakeRates(*key, 2000);
    const double plainSmall = plainThroughput(16384, total / 2);
    const double plainLarge = plainThroughput(65519, total);
    const double largeCeiling = aesGcmCeiling(65519, std::chrono::seconds(2));
    const double composite = 1 / (2 / largeCeiling + 1 / plainLarge);
    std::printf("record layer, 16384-byte records:   %8.1f MB/s\n", small / 1e6);
    std::printf("record layer, 65519-byte records:   %8.1f MB/s\n", large / 1e6);
    std::printf("AES-256-GCM EVP, 16384-byte blocks: %8.1f MB/s\n", ceiling / 1e6);
    std::printf("handshakes, initiator:              %8.0f /s\n", handshakes.initiator);
    std::printf("handshakes, responder:              %8.0f /s\n", handshakes.responder);
    std::printf("plain loopback socket, 16384 bytes: %8.1f MB/s\n", plainSmall / 1e6);
    std::printf("plain loopback socket, 65519 bytes: %8.1f MB/s\n", plainLarge / 1e6);
    std::printf("AES-256-GCM EVP, 65519-byte blocks: %8.1f MB/s\n", largeCeiling / 1e6);
    std::printf("composite ceiling, 65519 bytes:     %8.1f MB/s (1 / (2/AES + 1/plain))\n", composite / 1e6);
    std::printf("ratio %.2f\n", large / (ceiling / 2));
    std::printf("ratio to the composite ceiling %.2f\n", large / composite);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "record-layer: %s\n", e.what());
    return 1;
  }
  return 0;
}
