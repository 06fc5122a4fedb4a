/*
 * Checks which live session `TunnelPool::findRoute` picks for a host. `PoolWithSessions` adds fake
 * sessions under short names and renders each pick as "name@domain", so a series of picks can be
 * compared as text.
 */
#include "standin/tunnel_pool.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quill::standin {
namespace {

// Only what routing looks at: whether the session is alive.
class FakeSession final : public TunnelSession {
 public:
  Task<> forward(http::ResponseWriter&, http::Request&, std::string) override { co_return; }
  Task<> ended() override { co_return; }
  bool alive() const override { return alive_; }
  // Just flips the flag and tells the pool nothing, so the pool has to ask `alive()` when it looks
  // for a route.
  void close() override { alive_ = false; }

 private:
  bool alive_ = true;
};

struct PoolWithSessions {
  asio::io_context io;
  TunnelPool pool{io.get_executor()};
  std::map<TunnelSession*, std::string> names;

  std::shared_ptr<TunnelSession> add(int gateway, const std::string& domain, const std::string& name) {
    auto tunnel = std::make_shared<Tunnel>(io.get_executor(), gateway, domain, nullptr);
    tunnel->session = std::make_shared<FakeSession>();
    names[tunnel->session.get()] = name;
    pool.addLive(tunnel);
    // The session is returned so that a test can end it later while the pool still lists its
    // tunnel.
    return tunnel->session;
  }
  std::string route(std::string_view host) {
    const auto route = pool.findRoute(host);
    return route.session ? names[route.session.get()] + "@" + route.domain : "none@" + route.domain;
  }
};

TEST(StandinRoute, TakesTurnsOverGatewaysThenConnections) {
  PoolWithSessions p;
  p.add(0, "a.qil", "g0c0");
  p.add(0, "a.qil", "g0c1");
  p.add(1, "a.qil", "g1c0");
  p.add(1, "b.qil", "b");
  std::vector<std::string> picks;
  for (int i = 0; i < 6; ++i) picks.push_back(p.route("a.qil"));
  // Six picks go twice round a cycle of three: the first connection of gateway 0, the one of
  // gateway 1, then the second of gateway 0. The session of `b.qil` never takes a turn.
  EXPECT_EQ(picks, (std::vector<std::string>{"g0c0@a.qil", "g1c0@a.qil", "g0c1@a.qil", "g0c0@a.qil", "g1c0@a.qil",
                                             "g0c1@a.qil"}));
  EXPECT_EQ(p.route("b.qil"), "b@b.qil");
  // Two domains are served: a host that names neither gets no route.
  EXPECT_EQ(p.route("127.0.0.1"), "none@127.0.0.1");
}

TEST(StandinRoute, FallsBackToTheOnlyServedDomain) {
  PoolWithSessions p;
  EXPECT_EQ(p.route("127.0.0.1"), "none@127.0.0.1");
  auto first = p.add(0, "demo.qil", "one");
  auto second = p.add(1, "demo.qil", "two");
  // With a single domain served, an unknown host is routed to it, and such picks take turns over
  // the sessions just as named ones do.
  EXPECT_EQ(p.route("127.0.0.1"), "one@demo.qil");
  EXPECT_EQ(p.route("anything"), "two@demo.qil");
  // A session that ended is skipped, and once none is alive the fallback ends too.
  first->close();
  EXPECT_EQ(p.route("demo.qil"), "two@demo.qil");
  second->close();
  EXPECT_EQ(p.route("127.0.0.1"), "none@127.0.0.1");
  EXPECT_EQ(p.route("demo.qil"), "none@demo.qil");
}

}  // namespace
}  // namespace quill::standin
