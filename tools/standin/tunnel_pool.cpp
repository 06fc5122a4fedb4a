/*
 * Keeps the admitted tunnels and hands them out in two ways: findRoute picks an HTTP/2 session for
 * a request, and takeHeld gives away a waiting connection. A held tunnel sits in both tunnels_ and
 * held_; taking it leaves it in tunnels_, so its taker must call remove when done. The held flag
 * tells the hold timer's task whether the tunnel is still its to close.
 */
#include "standin/tunnel_pool.hpp"

#include "base/spawn.hpp"

#include <algorithm>
#include <set>

namespace quill::standin {
namespace {

void closeTunnel(Tunnel& tunnel) {
  tunnel.holdTimer.cancel();
  if (tunnel.session) tunnel.session->close();
  tunnel.stream->close();
}

}  // namespace

TunnelPool::TunnelPool(asio::any_io_executor executor)
    : executor_(executor), heldArrived_(executor, asio::steady_timer::time_point::max()) {}

void TunnelPool::addLive(std::shared_ptr<Tunnel> tunnel) {
  tunnel->held = false;
  tunnels_.push_back(std::move(tunnel));
}

void TunnelPool::hold(std::shared_ptr<Tunnel> tunnel, std::chrono::steady_clock::duration holdFor) {
  tunnel->held = true;
  tunnel->holdTimer.expires_after(holdFor);
  tunnels_.push_back(tunnel);
  held_.push_back(tunnel);
  spawnLogged(
      executor_,
      [](TunnelPool& pool, std::shared_ptr<Tunnel> tunnel) -> Task<> {
        auto [error] = co_await tunnel->holdTimer.async_wait(useTask);
        // Cancelling can come too late: if the timer had already expired when takeHeld cancelled
        // it, error is clear, and only the held flag shows that the tunnel has been taken.
        if (error || !tunnel->held) co_return;
        pool.remove(tunnel);
        closeTunnel(*tunnel);
      }(*this, tunnel),
      "held tunnel");
  wakeTakers();
}

Task<std::shared_ptr<Tunnel>> TunnelPool::takeHeld(std::chrono::steady_clock::duration patience) {
  asio::steady_timer limit(executor_, patience);
  for (;;) {
    if (!held_.empty()) {
      auto tunnel = held_.front();
      held_.pop_front();
      tunnel->held = false;
      tunnel->holdTimer.cancel();
      co_return tunnel;
    }
    // Tested after the queue, so a tunnel that is there when patience runs out is still handed
    // over.
    if (closed_ || limit.expiry() <= asio::steady_timer::clock_type::now()) co_return nullptr;
    // One arrival wakes all waiting takers and the first to run gets the tunnel; the others go
    // round again with the time left in limit.
    co_await (heldArrived_.async_wait(useTask) || limit.async_wait(useTask));
  }
}

void TunnelPool::remove(const std::shared_ptr<Tunnel>& tunnel) {
  std::erase(tunnels_, tunnel);
  std::erase(held_, tunnel);
  tunnel->held = false;
}

std::vector<std::shared_ptr<Tunnel>> TunnelPool::routable(std::string_view domain) const {
  // Interleaved by gateway (first connection of each gateway, then the second of each, ...), so that taking
  // turns alternates between gateways as well as between connections.
  std::map<int, std::vector<std::shared_ptr<Tunnel>>> byGateway;
  for (const auto& tunnel : tunnels_) {
    if (tunnel->domain == domain && tunnel->session && tunnel->session->alive()) {
      byGateway[tunnel->gateway].push_back(tunnel);
    }
  }
  std::vector<std::shared_ptr<Tunnel>> order;
  // With A and B on gateway 0 and C on gateway 1, round 0 adds A and C, round 1 adds B, and round
  // 2 adds nothing, which ends the loop.
  for (std::size_t round = 0;; ++round) {
    const auto before = order.size();
    for (const auto& [gateway, tunnels] : byGateway) {
      if (round < tunnels.size()) order.push_back(tunnels[round]);
    }
    if (order.size() == before) return order;
  }
}

Route TunnelPool::findRoute(std::string_view host) {
  std::string domain(host);
  auto candidates = routable(domain);
  if (candidates.empty()) {
    std::set<std::string> served;
    for (const auto& tunnel : tunnels_) {
      if (tunnel->session && tunnel->session->alive()) served.insert(tunnel->domain);
    }
    if (served.size() == 1) {
      domain = *served.begin();
      candidates = routable(domain);
    }
  }
  if (candidates.empty()) return Route{nullptr, std::string(host)};
  auto& turn = turn_[domain];
  // The counter is kept per domain and goes on growing: with 3 candidates and a count of 4, the
  // index is 1.
  const auto& chosen = candidates[turn++ % candidates.size()];
  return Route{chosen->session, domain};
}

int TunnelPool::drop(int gateway) {
  // Collected first, because remove erases from tunnels_ and would invalidate a loop over it.
  std::vector<std::shared_ptr<Tunnel>> dropped;
  for (const auto& tunnel : tunnels_) {
    if (gateway < 0 || tunnel->gateway == gateway) dropped.push_back(tunnel);
  }
  for (const auto& tunnel : dropped) {
    remove(tunnel);
    closeTunnel(*tunnel);
  }
  return static_cast<int>(dropped.size());
}

void TunnelPool::closeAll() {
  // Set before the wake-up, so that woken takers leave with nothing instead of waiting on.
  closed_ = true;
  drop(-1);
  wakeTakers();
}

int TunnelPool::liveCount(int gateway) const {
  return static_cast<int>(std::count_if(tunnels_.begin(), tunnels_.end(), [gateway](const auto& tunnel) {
    return tunnel->gateway == gateway && !tunnel->held;
  }));
}

int TunnelPool::heldCount(int gateway) const {
  return static_cast<int>(std::count_if(held_.begin(), held_.end(),
                                        [gateway](const auto& tunnel) { return tunnel->gateway == gateway; }));
}

std::map<std::string, int> TunnelPool::liveByDomain() const {
  std::map<std::string, int> counts;
  for (const auto& tunnel : tunnels_) {
    if (!tunnel->held) ++counts[tunnel->domain];
  }
  return counts;
}

void TunnelPool::wakeTakers() { heldArrived_.cancel(); }

}  // namespace quill::standin
