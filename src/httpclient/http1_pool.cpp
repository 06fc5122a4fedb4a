/*
 * Hands out connections to one server and takes them back. `acquire` queues a claim and suspends
 * until `settle` wakes it, either from `dialFor` when its own dial ends or from `keep` when a
 * connection comes free. `turn` counts event-loop passes to decide when a delayed dial starts, and
 * `sweep` drops idle connections by age. `idle_` stays sorted because `keep` stamps the time and
 * appends, so age checks can stop at the first young entry. The flags and lists have no lock, so
 * all calls must run on the one executor thread.
 */
#include "httpclient/http1_pool.hpp"

#include "base/spawn.hpp"
#include "platform/socket.hpp"

namespace quill::httpclient {

// The sum is the buffer's maximum size, not an allocation: 300 KiB of header plus one 64 KiB read,
// 364 KiB in all.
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

// `claim` is a raw pointer into an object this coroutine keeps alive, and is cleared on waking so
// that the caller cannot withdraw a finished wait.
Task<Result<Http1Lease>> Http1Pool::acquire(Claim*& claim, bool fresh) {
  auto mine = std::make_shared<Claim>(executor_);
  claim = mine.get();
  if (fresh || limits_.dialDelayTurns == 0) {
    // A fresh claim stays out of `waiting_`, so `keep` can never give it a used connection.
    if (!fresh) mine->queued_ = waiting_.insert(waiting_.end(), mine);
    startDial(mine);
  } else {
    mine->queued_ = waiting_.insert(waiting_.end(), mine);
    undialled_.push_back(
        {mine, turns_ + limits_.dialDelayTurns, std::chrono::steady_clock::now() + limits_.dialDelay});
    armTurn();
  }
  co_await mine->wakeup_.wait();
  claim = nullptr;
  if (!mine->settled_) withdraw(*mine);  // only a cancelled wait wakes unsettled
  if (mine->withdrawn_) co_return Error("the wait for a connection ended", ErrorKind::cancelled);
  if (mine->error_) co_return *mine->error_;
  co_return std::move(mine->lease_);
}

// The dial gets copies and a weak pointer, because it may outlive the pool and must not keep it
// alive.
void Http1Pool::startDial(std::shared_ptr<Claim> claim) {
  spawnLogged(executor_,
              dialFor(weak_from_this(), executor_, host_, port_,
                      {.connect = limits_.connect, .keepAlive = limits_.keepAlive}, std::move(claim)),
              "dialling the server");
}

void Http1Pool::armTurn() {
  if (turning_) return;
  turning_ = true;
  // Posted, so that it runs after what is ready now, the events of the next look included.
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto pool = weak.lock()) pool->turn();
  });
}

void Http1Pool::turn() {
  turning_ = false;
  ++turns_;
  const auto now = std::chrono::steady_clock::now();
  while (!undialled_.empty()) {
    auto& next = undialled_.front();
    // Either limit suffices to start the dial: queued at turn 5 with a delay of 16, it starts at
    // turn 21, or at the first turn after `at` if that is earlier. Settled claims are dropped
    // without a dial.
    if (!next.claim->settled_ && next.turn > turns_ && next.at > now) break;
    auto claim = std::move(next.claim);
    undialled_.pop_front();
    if (!claim->settled_) startDial(std::move(claim));
  }
  if (!undialled_.empty()) armTurn();
}

Task<> Http1Pool::dialFor(std::weak_ptr<Http1Pool> weak, asio::any_io_executor executor, std::string host,
                          std::uint16_t port, DialLimits limits, std::shared_ptr<Claim> claim) {
  auto socket = co_await dialTcp(std::move(executor), std::move(host), port, limits);
  auto pool = weak.lock();
  if (!pool) co_return;
  if (!claim->settled_) {
    if (socket) {
      pool->settle(*claim, {std::make_unique<Http1Connection>(std::move(*socket)), false}, std::nullopt);
    } else {
      pool->settle(*claim, {}, socket.error());
    }
    co_return;
  }
  // Its request took a freed connection meanwhile, or went away: this one serves the next.
  if (socket) pool->keep(std::make_unique<Http1Connection>(std::move(*socket)));
}

void Http1Pool::settle(Claim& claim, Http1Lease lease, std::optional<Error> error) {
  claim.settled_ = true;
  claim.lease_ = std::move(lease);
  claim.error_ = std::move(error);
  // The stored iterator removes the claim in constant time, and resetting it prevents a second
  // erase.
  if (claim.queued_) {
    waiting_.erase(*claim.queued_);
    claim.queued_.reset();
  }
  claim.wakeup_.notify();
}

void Http1Pool::withdraw(Claim& claim) {
  if (claim.withdrawn_) return;
  claim.withdrawn_ = true;
  if (!claim.settled_) {
    settle(claim, {}, std::nullopt);
    return;
  }
  // Reached when a claim was settled but its coroutine has not yet resumed to take the lease.
  if (claim.lease_.connection) keep(std::move(claim.lease_.connection));
}

void Http1Pool::keep(std::unique_ptr<Http1Connection> connection) {
  if (!waiting_.empty()) {
    // The shared pointer is copied because `settle` erases the list's own entry while still using
    // the claim.
    const auto claim = waiting_.front();
    settle(*claim, {std::move(connection), true}, std::nullopt);
    return;
  }
  if (limits_.idleConnections == 0) return;
  connection->idleSince = std::chrono::steady_clock::now();
  if (idle_.size() >= limits_.idleConnections) idle_.erase(idle_.begin());
  idle_.push_back(std::move(connection));
  armSweep();
}

void Http1Pool::armSweep() {
  if (sweeping_ || idle_.empty()) return;
  sweeping_ = true;
  sweeper_.expires_at(idle_.front()->idleSince + limits_.idleConnection);
  sweeper_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
    auto pool = weak.lock();
    if (!pool) return;
    // Cleared before `sweep`, whose closing `armSweep` would otherwise return without setting the
    // timer.
    pool->sweeping_ = false;
    if (!error) pool->sweep();
  });
}

// The timer may fire for a connection that was since reused; nothing is then expired and it is
// just set again. With a 90 s limit and ages of 95, 91 and 20 s, two go and the next sweep is due
// in 70 s.
void Http1Pool::sweep() {
  const auto now = std::chrono::steady_clock::now();
  std::size_t expired = 0;
  while (expired < idle_.size() && now - idle_[expired]->idleSince >= limits_.idleConnection) ++expired;
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(expired));
  armSweep();
}

}  // namespace quill::httpclient
