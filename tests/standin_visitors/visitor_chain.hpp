#pragma once

#include "base/asio.hpp"
#include "http/handler.hpp"
#include "standin/tunnel_session.hpp"
#include "support/proxy_front.hpp"
#include "support/run_command.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quill::test {

using namespace std::chrono_literals;

// What the program's site saw and did, for the checks.
struct SiteRecord {
  std::uint64_t produced = 0;              // body bytes /large handed to its writer so far
  std::optional<std::string> endlessStop;  // why /endless stopped writing, once it has
  bool uploadReleased = false;             // /hold-upload reads its body only after this
};

// The byte at `offset` of /large's answer.
inline std::uint8_t patternByte(std::uint64_t offset) { return static_cast<std::uint8_t>(offset % 251); }

// The program's side of a tunnel connection: its own HTTP/2 server in front of a small site.
//   /fields        the request as the program got it, one "name: value" line per field
//   /echo          the request body back, piece by piece as it arrives
//   /large?bytes=N N bytes of patternByte, with a Content-Length
//   /endless       bytes until a write fails
//   /trailers      "body\n" and the trailer "x-checksum: 42"
//   /early         103 with a Link field, then 200
//   /reset         1000 bytes, then the stream reset
//   /hold-upload   waits for `uploadReleased`, then answers the body's length
http::HandlerPtr makeSite(std::shared_ptr<SiteRecord> record);


Task<> sleepFor(std::chrono::steady_clock::duration span);

// The whole road of a visit on one io_context: visitors at the visitor port, a TunnelSession on a loopback
// TCP connection, the program's HTTP/2 server and the site. Hosts "site.qil" and "127.0.0.1" route to the
// session as domain "site.qil"; any other host has no route.
class VisitorChain {
 public:
  explicit VisitorChain(standin::TunnelSession::Options options = {});
  ~VisitorChain();
  VisitorChain(const VisitorChain&) = delete;
  VisitorChain& operator=(const VisitorChain&) = delete;

  asio::io_context io;
  std::shared_ptr<SiteRecord> site = std::make_shared<SiteRecord>();

  std::string url(const std::string& path) const;
  std::uint16_t visitorPort() const noexcept { return visitorPort_; }
  standin::TunnelSession& session() { return *session_; }
  ProxyFront& program() { return *program_; }

  // Runs `task` on the loop until it ends; the servers keep running meanwhile.
  template <class T>
  T run(Task<T> task);
  void run(Task<> task);
  CommandResult command(std::string text) { return run(runCommand(std::move(text))); }

 private:
  std::unique_ptr<ProxyFront> program_;
  std::shared_ptr<standin::TunnelSession> session_;
  asio::ip::tcp::acceptor visitors_;
  std::uint16_t visitorPort_ = 0;
};

}  // namespace quill::test

#include "support/proxy_run.hpp"

namespace quill::test {

template <class T>
T VisitorChain::run(Task<T> task) {
  return runTask(io, std::move(task));
}

inline void VisitorChain::run(Task<> task) { runTask(io, std::move(task)); }

}  // namespace quill::test
