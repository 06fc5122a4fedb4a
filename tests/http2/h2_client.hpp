#pragma once

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "http/body_source.hpp"
#include "http/headers.hpp"
#include "http2/wakeup.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill::test {

using namespace std::chrono_literals;

// What the client saw of one stream.
struct ClientStream {
  std::vector<http::Headers> informational;  // one block per 1xx answer, ":status" included
  int status = 0;
  http::Headers headers;
  bool headersEndedStream = false;  // the final HEADERS carried END_STREAM
  std::string body;
  http::Headers trailers;
  bool closed = false;
  std::optional<std::uint32_t> resetCode;  // RST_STREAM received from the server
  std::uint32_t closeCode = 0;
};

// One frame the client received, with the fields the tests look at.
struct ClientFrame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t streamId = 0;
  std::size_t length = 0;  // of the payload
  std::vector<nghttp2_settings_entry> settings;
  std::int32_t windowIncrement = 0;
  std::array<std::uint8_t, 8> ping{};
  std::chrono::steady_clock::time_point at;  // when the client read it
};

// A request body of `size` bytes following a fixed pattern, so the receiver can check every byte.
struct Upload {
  std::size_t size = 0;
  std::size_t provided = 0;  // bytes handed to the session so far
};
std::uint8_t patternByte(std::size_t offset);

// Answer bytes in the same pattern, as a body source that records how far it was read and can be made to
// fail from some offset on.
class PatternSource final : public http::BodySource {
 public:
  Result<void> read(std::uint64_t offset, std::span<std::uint8_t> into) override;

  std::optional<std::uint64_t> failFrom;
  std::uint64_t readUpTo = 0;  // the end of the furthest read
  int reads = 0;
};

// An HTTP/2 client on nghttp2's client session over a loopback TCP socket, run on the test's io_context.
struct H2ClientOptions {
  bool autoPingAck = true;
};

class H2Client : public std::enable_shared_from_this<H2Client> {
 public:
  using Options = H2ClientOptions;

  // Its reading and writing tasks share ownership of it, so it is always made shared.
  static std::shared_ptr<H2Client> make(asio::any_io_executor executor, Options options = Options());
  H2Client(asio::any_io_executor executor, Options options);
  ~H2Client();

  Task<bool> connect(std::uint16_t port);
  std::int32_t submit(std::string method, std::string path, http::Headers fields = {}, Upload* upload = nullptr);
  void reset(std::int32_t streamId, std::uint32_t code);
  void pingAck(const std::array<std::uint8_t, 8>& payload);
  // While paused the client reads nothing, so its windows stay closed and the server must hold back.
  void pauseReading(bool paused);
  void close();

  // Runs until `done` holds; false when `limit` passed first.
  Task<bool> until(std::function<bool()> done, std::chrono::milliseconds limit = 5000ms);

  std::map<std::int32_t, ClientStream> streams;
  std::vector<ClientFrame> frames;
  bool disconnected = false;
  std::chrono::steady_clock::time_point disconnectedAt;

 private:
  Task<> reader();
  Task<> writer();
  void kick() { outputReady_.notify(); }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* self);
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t streamId, const std::uint8_t* data,
                         std::size_t length, void* self);
  static int onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t errorCode, void* self);
  static ssize_t readUpload(nghttp2_session*, std::int32_t streamId, std::uint8_t* buffer, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void*);

  asio::any_io_executor executor_;
  asio::ip::tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  http2::Wakeup outputReady_;
  http2::Wakeup readResumed_;
  bool paused_ = false;
  bool closed_ = false;
  std::map<std::int32_t, std::vector<http::Headers>*> pendingBlocks_;
  std::map<std::int32_t, int> headerBlockKind_;  // 0 informational/final answer, 1 trailers
};

}  // namespace quill::test
