#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server_fixture.hpp"

namespace quill::test {

// Exact frame bytes, for a client that writes what it likes.
namespace wire {

// An HPACK integer with an `prefixBits`-bit prefix; `pattern` holds the bits above the prefix.
std::string integer(std::uint8_t pattern, int prefixBits, std::size_t value);
// A string literal, not Huffman-coded.
std::string string(std::string_view text);
// A field as a literal without indexing, with a literal name.
std::string literal(std::string_view name, std::string_view value);
// A request's header block from the static table and literals only, so that it leaves no state behind.
std::string requestBlock(std::string_view method, std::string_view path,
                         const std::vector<std::pair<std::string, std::string>>& fields = {});

std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t streamId, std::string_view payload);
// HEADERS with END_HEADERS (and END_STREAM when `ends`) for a request.
std::string get(std::int32_t streamId, std::string_view path = "/", bool ends = true);
std::string post(std::int32_t streamId, std::string_view path,
                 const std::vector<std::pair<std::string, std::string>>& fields = {});
std::string headers(std::int32_t streamId, std::uint8_t flags, std::string_view block);
std::string data(std::int32_t streamId, std::uint8_t flags, std::string_view payload);
std::string priority(std::int32_t streamId, std::int32_t dependency);
std::string rstStream(std::int32_t streamId, std::uint32_t code);
std::string windowUpdate(std::int32_t streamId, std::uint32_t increment);
std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries);
std::string ping(std::uint64_t payload, std::uint8_t flags = 0);
// The client preface, an empty SETTINGS and the acknowledgement of the server's, which it sends first: from
// here on the server's own SETTINGS (1 MiB frames, 250 streams) are in force.
std::string opening();

}  // namespace wire

// A client on a loopback socket that writes raw bytes and collects every frame the server sends.
class RawPeer : public std::enable_shared_from_this<RawPeer> {
 public:
  static std::shared_ptr<RawPeer> make(asio::any_io_executor executor);
  explicit RawPeer(asio::any_io_executor executor);

  Task<bool> connect(std::uint16_t port);
  Task<bool> write(std::string bytes);
  // Runs until `done` holds or the server closed the connection; false when `limit` passed first. `done` must
  // outlive the wait: callers name it first.
  Task<bool> until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms);
  // Sends a PING and waits for its acknowledgement: the server has then taken in everything sent before.
  Task<bool> sync();
  bool acknowledged(std::uint64_t payload) const;
  void close();

  std::vector<RawFrame> frames;
  bool closed = false;

 private:
  Task<> reader();

  asio::ip::tcp::socket socket_;
  std::uint64_t nextPing_ = 1;
};

}  // namespace quill::test
