#pragma once

#include "base/asio.hpp"
#include "qwin/stream_conn.hpp"
#include "standin/tunnel_session.hpp"
#include "standin/visitor_port.hpp"

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quill::standin {

// One admitted tunnel connection of a gateway.
struct Tunnel {
  Tunnel(asio::any_io_executor executor, int gateway, std::string domain, std::shared_ptr<qwin::StreamConn> stream)
      : gateway(gateway), domain(std::move(domain)), stream(std::move(stream)), holdTimer(executor) {}

  int gateway;
  std::string domain;
  std::shared_ptr<qwin::StreamConn> stream;
  std::shared_ptr<TunnelSession> session;  // set when served as HTTP/2
  bool held = false;                       // waiting, unopened, for the pipe port
  asio::steady_timer holdTimer;            // when a held connection stops being fresh
};

// Every admitted connection of every gateway: live ones (served as HTTP/2 or spliced to a pipe visitor) and
// held ones (waiting for the pipe port). The owners of a tunnel remove it when it ends; a drop closes and
// removes at once.
class TunnelPool {
 public:
  explicit TunnelPool(asio::any_io_executor executor);

  void addLive(std::shared_ptr<Tunnel> tunnel);
  // Held until taken or until `holdFor` passes; then it is closed, so a taken one is never stale.
  void hold(std::shared_ptr<Tunnel> tunnel, std::chrono::steady_clock::duration holdFor);
  // The oldest held connection, now live, or nothing when none comes within `patience`.
  Task<std::shared_ptr<Tunnel>> takeHeld(std::chrono::steady_clock::duration patience);
  void remove(const std::shared_ptr<Tunnel>& tunnel);

  // A live HTTP/2 tunnel of the domain `host` names, taking turns over gateways and their connections; when
  // that domain has none and exactly one domain has some, that domain's. Without any: no session.
  Route findRoute(std::string_view host);

  // Closes and removes every tunnel of `gateway` (every gateway when negative); returns how many.
  int drop(int gateway);
  void closeAll();

  int liveCount(int gateway) const;
  int heldCount(int gateway) const;
  std::map<std::string, int> liveByDomain() const;

 private:
  std::vector<std::shared_ptr<Tunnel>> routable(std::string_view domain) const;
  void wakeTakers();

  asio::any_io_executor executor_;
  std::vector<std::shared_ptr<Tunnel>> tunnels_;  // in arrival order
  std::deque<std::shared_ptr<Tunnel>> held_;      // oldest first
  std::map<std::string, std::size_t, std::less<>> turn_;
  asio::steady_timer heldArrived_;  // never expires; cancelled to wake the tasks waiting in takeHeld
  bool closed_ = false;
};

}  // namespace quill::standin
