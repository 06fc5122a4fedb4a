#pragma once

#include "base/asio.hpp"
#include "base/error.hpp"
#include "base/recycled.hpp"
#include "httpclient/dial.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quill::httpclient {

using namespace std::chrono_literals;

// The time limits and pool size of an HTTP/1.1 client towards one server.
struct Http1Limits {
  std::chrono::steady_clock::duration connect = 30s;
  std::chrono::seconds keepAlive = 30s;
  std::chrono::steady_clock::duration responseHeaders = 120s;  // from the end of sending the request
  std::chrono::steady_clock::duration expectContinue = 1s;     // the longest wait for a "100 Continue"
  std::chrono::steady_clock::duration idleConnection = 90s;
  std::size_t idleConnections = 2;  // kept for reuse; others close when their exchange ends
};

// What one read from the server asks for: little at first, as most answers are small, and more while reads come
// back full, up to the most.
inline constexpr std::size_t kHttp1FirstReadSize = 8 * 1024;
inline constexpr std::size_t kHttp1ReadSize = 64 * 1024;
// What the header blocks of one answer may take in all, as curl allows.
inline constexpr std::size_t kHttp1HeaderBudget = 300 * 1024;

// The bytes read from the server, in blocks kept per thread: at most 2 idle connections are kept, so under load
// nearly every request dials, and its first read's 8 KiB would otherwise come from the heap's slow path.
using Http1ReadBuffer = boost::beast::basic_flat_buffer<KeptBlocks<char>>;

// One connection to the server, with the bytes read from it that the parser has not taken yet.
struct Http1Connection {
  explicit Http1Connection(asio::ip::tcp::socket connected);

  asio::ip::tcp::socket socket;
  Http1ReadBuffer buffer;
  bool lastReadFilled = false;  // the last read took all the room it had: the next may have more
  std::chrono::steady_clock::time_point idleSince;
};

// The connections to one server: new ones are dialled, and those whose exchange ended cleanly are kept for the
// next requests, up to a number, and closed once idle too long. Runs on the one io_context thread.
class Http1Pool : public std::enable_shared_from_this<Http1Pool> {
 public:
  static std::shared_ptr<Http1Pool> create(asio::any_io_executor executor, std::string host, std::uint16_t port,
                                           Http1Limits limits);
  Http1Pool(asio::any_io_executor executor, std::string host, std::uint16_t port, Http1Limits limits);
  ~Http1Pool();

  Http1Pool(const Http1Pool&) = delete;
  Http1Pool& operator=(const Http1Pool&) = delete;

  const asio::any_io_executor& executor() const noexcept { return executor_; }
  const Http1Limits& limits() const noexcept { return limits_; }

  // The most recently used kept connection that the server has not closed meanwhile, or none.
  std::unique_ptr<Http1Connection> takeIdle();
  // A new connection to the server.
  Task<Result<std::unique_ptr<Http1Connection>>> dial();
  // Keeps a connection whose exchange ended with nothing left on it; beyond the limit the one idle longest
  // is closed.
  void keep(std::unique_ptr<Http1Connection> connection);

  std::size_t idleCount() const noexcept { return idle_.size(); }

 private:
  void armSweep();
  void sweep();

  asio::any_io_executor executor_;
  std::string host_;
  std::uint16_t port_;
  Http1Limits limits_;
  std::vector<std::unique_ptr<Http1Connection>> idle_;  // oldest first
  // One timer for all idle connections, set for the one idle longest: reuse then costs no timer operation.
  asio::steady_timer sweeper_;
  bool sweeping_ = false;
};

}  // namespace quill::httpclient
