#pragma once

#include "base/asio.hpp"
#include "base/error.hpp"
#include "base/recycled.hpp"
#include "httpclient/dial.hpp"
#include "httpclient/wakeup.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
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
  // How long a request that finds no kept connection waits for a freed one before it dials: this many turns of
  // the event loop (each with a look for events), and never beyond `dialDelay`.
  unsigned dialDelayTurns = 16;
  std::chrono::steady_clock::duration dialDelay = 2ms;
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

// A connection given to one exchange.
struct Http1Lease {
  std::unique_ptr<Http1Connection> connection;
  bool reused = false;  // it served or waited before: the server may close it just as it is used again
};

// The connections to one server: new ones are dialled, and those whose exchange ended cleanly are kept for the
// next requests, up to a number, and closed once idle too long. A request that finds none kept waits for
// whichever comes first: a connection another exchange frees, or the one its own dial makes. The dial starts
// after a few turns of the event loop: under load a connection is freed within them for most such requests, and
// each dial spared is a connection the pool would close again at once (it keeps 2). A dial whose request no
// longer waits (served meanwhile, or gone) still ends, and its connection joins the pool like a freed one. Runs
// on the one io_context thread.
class Http1Pool : public std::enable_shared_from_this<Http1Pool> {
 public:
  // One request's wait for a connection, settled once: by a connection, by its dial's error, or by the request
  // withdrawing.
  class Claim {
   public:
    explicit Claim(asio::any_io_executor executor) : wakeup_(std::move(executor)) {}

   private:
    friend class Http1Pool;
    bool settled_ = false;
    bool withdrawn_ = false;
    Http1Lease lease_;
    std::optional<Error> error_;
    std::optional<std::list<std::shared_ptr<Claim>>::iterator> queued_;  // among those that take freed ones
    Wakeup wakeup_;
  };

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
  // A connection for an exchange that found none kept: the first freed or dialled for it. `fresh` asks for a new
  // connection only, from a dial of its own. `claim` points to the wait while there is one, so that the exchange
  // can withdraw it.
  Task<Result<Http1Lease>> acquire(Claim*& claim, bool fresh);
  // Ends the wait now; a connection already given to it goes back to the pool.
  void withdraw(Claim& claim);
  // Takes back a connection whose exchange ended with nothing left on it: a waiting request gets it first;
  // otherwise it is kept, and beyond the limit the one idle longest is closed.
  void keep(std::unique_ptr<Http1Connection> connection);

  std::size_t idleCount() const noexcept { return idle_.size(); }
  std::size_t waitingCount() const noexcept { return waiting_.size(); }

 private:
  void startDial(std::shared_ptr<Claim> claim);
  // One turn of the event loop for the requests whose dial has not started; posted while there are any.
  void turn();
  void armTurn();
  // Dials for `claim`; what the dial makes goes to it while it waits, else to the pool.
  static Task<> dialFor(std::weak_ptr<Http1Pool> pool, asio::any_io_executor executor, std::string host,
                        std::uint16_t port, DialLimits limits, std::shared_ptr<Claim> claim);
  void settle(Claim& claim, Http1Lease lease, std::optional<Error> error);
  void armSweep();
  void sweep();

  asio::any_io_executor executor_;
  std::string host_;
  std::uint16_t port_;
  Http1Limits limits_;
  std::vector<std::unique_ptr<Http1Connection>> idle_;  // oldest first
  std::list<std::shared_ptr<Claim>> waiting_;           // longest waiting first
  // Claims whose dial waits, oldest first, with the turn and time at which it starts.
  struct Undialled {
    std::shared_ptr<Claim> claim;
    std::uint64_t turn;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<Undialled> undialled_;
  std::uint64_t turns_ = 0;
  bool turning_ = false;
  // One timer for all idle connections, set for the one idle longest: reuse then costs no timer operation.
  asio::steady_timer sweeper_;
  bool sweeping_ = false;
};

}  // namespace quill::httpclient
