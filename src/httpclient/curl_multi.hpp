#pragma once

#include "base/asio.hpp"
#include "httpclient/trusted_roots.hpp"

#include <curl/curl.h>

#include <memory>
#include <unordered_map>
#include <vector>

namespace quill::httpclient {

class Transfer;

// libcurl's multi interface driven by the program's io_context: curl's socket and timer callbacks become
// Asio waits, so transfers run on the loop with no thread of our own and no blocking call. Holds the
// connection pool of every transfer added to it, and the TLS sessions its connections may resume.
class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  struct Options {
    long maxIdleConnections = 100;  // the pool's size; curl closes the oldest beyond it
  };

  // Servers are verified against `roots`, the system's when null.
  static std::shared_ptr<CurlMulti> create(asio::any_io_executor executor, Options options,
                                           std::shared_ptr<const TrustedRoots> roots = nullptr);
  static std::shared_ptr<CurlMulti> create(asio::any_io_executor executor) { return create(executor, {}); }
  ~CurlMulti();

  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  const asio::any_io_executor& executor() const noexcept { return executor_; }

  // An easy handle with what every handle of this multi must use (the socket open/close callbacks, the
  // trusted roots, the shared TLS sessions): a returned one reset to curl's defaults when one is at hand (which
  // spares curl's set-up per request), else a new one.
  CURL* takeEasy();
  // Takes back a handle that is in no multi; it is reset before it serves again.
  void returnEasy(CURL* easy);

  // Called by Transfer only, never from inside a curl callback.
  bool add(Transfer& transfer);
  void remove(Transfer& transfer);

  // Sockets being watched, for tests of the bridge.
  std::size_t watchedSockets() const noexcept { return watches_.size(); }

  CurlMulti(asio::any_io_executor executor, Options options, std::shared_ptr<const TrustedRoots> roots);

 private:
  struct Watch;

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* watch);
  static int onTimer(CURLM* multi, long milliseconds, void* self);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int onCloseSocket(void* self, curl_socket_t fd);

  void setTimeout(long milliseconds);
  void watch(curl_socket_t fd, int what);
  void unwatch(curl_socket_t fd);
  void arm(const std::shared_ptr<Watch>& watch);
  void armDirection(const std::shared_ptr<Watch>& watch, bool reading);
  void act(curl_socket_t fd, int events);
  void finishDone();

  asio::any_io_executor executor_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;  // TLS sessions, so that a new connection to a server resumes where it allows
  std::shared_ptr<const TrustedRoots> roots_;
  asio::steady_timer timer_;  // curl's one time-out
  bool timerArmed_ = false;
  bool timeoutPosted_ = false;  // a time-out of zero is on its way through the loop
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::vector<CURL*> spareEasies_;
};

}  // namespace quill::httpclient
