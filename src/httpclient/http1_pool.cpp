/*
 * Keeps connections to one server for reuse and dials new ones. idle_ is ordered by idleSince
 * because keep() stamps and appends; takeIdle() takes from the back, while sweep() and the limit
 * in keep() remove from the front. Erasing an entry destroys its connection and so closes the
 * socket.
 */
#include "httpclient/http1_pool.hpp"

#include "platform/socket.hpp"

namespace quill::httpclient {

// The maximum of 364 KiB holds a full header budget plus one largest read.
Http1Connection::Http1Connection(asio::ip::tcp::socket connected)
    : socket(std::move(connected)), buffer(kHttp1HeaderBudget + kHttp1ReadSize) {}

std::shared_ptr<Http1Pool> Http1Pool::create(asio::any_io_executor executor, std::string host, std::uint16_t port,
                                             Http1Limits limits) {
  return std::make_shared<Http1Pool>(std::move(executor), std::move(host), port, limits);
}

Http1Pool::Http1Pool(asio::any_io_executor executor, std::string host, std::uint16_t port, Http1Limits limits)
    : executor_(std::move(executor)), host_(std::move(host)), port_(port), limits_(limits), sweeper_(executor_) {}

Http1Pool::~Http1Pool() = default;

std::unique_ptr<Http1Connection> Http1Pool::takeIdle() {
  const auto now = std::chrono::steady_clock::now();
  while (!idle_.empty()) {
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    if (now - connection->idleSince >= limits_.idleConnection) {
      // The newest is too old, so all are.
      idle_.clear();
      return nullptr;
    }
    // Readable while idle means the server closed it, or sent what nobody asked for: either way it is done.
    if (platform::socketReady(connection->socket.native_handle(), true)) continue;
    return connection;
  }
  return nullptr;
}

Task<Result<std::unique_ptr<Http1Connection>>> Http1Pool::dial() {
  auto socket = co_await dialTcp(executor_, host_, port_, {.connect = limits_.connect, .keepAlive = limits_.keepAlive});
  if (!socket) co_return socket.error();
  co_return std::make_unique<Http1Connection>(std::move(*socket));
}

void Http1Pool::keep(std::unique_ptr<Http1Connection> connection) {
  // Returning here destroys the connection, as this function owns it.
  if (limits_.idleConnections == 0) return;
  connection->idleSince = std::chrono::steady_clock::now();
  if (idle_.size() >= limits_.idleConnections) idle_.erase(idle_.begin());
  idle_.push_back(std::move(connection));
  armSweep();
}

void Http1Pool::armSweep() {
  if (sweeping_ || idle_.empty()) return;
  sweeping_ = true;
  // The connection this was set for may be taken meanwhile. If it is kept again at 20s, a sweep at
  // 90s finds it 70s old and sets the timer for 110s.
  sweeper_.expires_at(idle_.front()->idleSince + limits_.idleConnection);
  sweeper_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
    auto pool = weak.lock();
    if (!pool) return;
    // Cleared first, or armSweep() at the end of sweep() would return without setting the timer.
    pool->sweeping_ = false;
    if (!error) pool->sweep();
  });
}

void Http1Pool::sweep() {
  const auto now = std::chrono::steady_clock::now();
  std::size_t expired = 0;
  while (expired < idle_.size() && now - idle_[expired]->idleSince >= limits_.idleConnection) ++expired;
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(expired));
  armSweep();
}

}  // namespace quill::httpclient
