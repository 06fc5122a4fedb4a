#include "httpclient/curl_multi.hpp"

#include "base/log.hpp"
#include "httpclient/transfer.hpp"
#include "platform/socket.hpp"

#include <utility>
#include <vector>

namespace quill::httpclient {
namespace {

void initialiseCurlOnce() {
  // curl_global_init is not thread-safe; the first use on the loop thread runs it before curl starts threads.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
}

}  // namespace

// What is known of one socket that curl asked us to watch.
struct CurlMulti::Watch {
  Watch(const asio::any_io_executor& executor, curl_socket_t socket) : fd(socket), descriptor(executor) {}

  curl_socket_t fd;
  // Registered with the reactor only, never closes the socket. A TCP socket object whatever curl's socket is:
  // only its readiness waits are used.
  asio::ip::tcp::socket descriptor;
  int wanted = CURL_POLL_NONE;
  bool reading = false;  // a read wait or a posted check is outstanding
  bool writing = false;
  bool gone = false;     // curl no longer wants it; outstanding handlers must not touch curl for it
};

std::shared_ptr<CurlMulti> CurlMulti::create(asio::any_io_executor executor, Options options,
                                             std::shared_ptr<const TrustedRoots> roots) {
  initialiseCurlOnce();
  auto multi = std::make_shared<CurlMulti>(std::move(executor), options, std::move(roots));
  curl_multi_setopt(multi->multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
  curl_multi_setopt(multi->multi_, CURLMOPT_SOCKETDATA, multi.get());
  curl_multi_setopt(multi->multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
  curl_multi_setopt(multi->multi_, CURLMOPT_TIMERDATA, multi.get());
  curl_multi_setopt(multi->multi_, CURLMOPT_MAXCONNECTS, options.maxIdleConnections);
  return multi;
}

CurlMulti::CurlMulti(asio::any_io_executor executor, Options, std::shared_ptr<const TrustedRoots> roots)
    : executor_(std::move(executor)),
      multi_(curl_multi_init()),
      share_(curl_share_init()),
      roots_(roots ? std::move(roots) : systemTrustedRoots()),
      timer_(executor_) {
  // Only this thread uses the share, so it needs no lock functions.
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlMulti::~CurlMulti() {
  for (CURL* easy : spareEasies_) curl_easy_cleanup(easy);
  // Closes the pooled connections through onCloseSocket, while this object can still answer it.
  curl_multi_cleanup(multi_);
  // Last: curl refuses to free a share that a handle still uses.
  curl_share_cleanup(share_);
  for (auto& [fd, watch] : watches_) {
    watch->gone = true;
    boost::system::error_code ignored;
    watch->descriptor.release(ignored);
  }
}

CURL* CurlMulti::takeEasy() {
  CURL* easy = nullptr;
  if (spareEasies_.empty()) {
    easy = curl_easy_init();
  } else {
    easy = spareEasies_.back();
    spareEasies_.pop_back();
  }
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlMulti::onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::onCloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  verifyAgainst(easy, *roots_);
  return easy;
}

void CurlMulti::returnEasy(CURL* easy) {
  constexpr std::size_t kMostSpares = 64;
  if (spareEasies_.size() < kMostSpares) {
    // Reset now: the handle's pointers into its last transfer (buffers, header lines) go with it.
    curl_easy_reset(easy);
    spareEasies_.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

bool CurlMulti::add(Transfer& transfer) { return curl_multi_add_handle(multi_, transfer.easy()) == CURLM_OK; }

void CurlMulti::remove(Transfer& transfer) { curl_multi_remove_handle(multi_, transfer.easy()); }

int CurlMulti::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* multi = static_cast<CurlMulti*>(self);
  if (what == CURL_POLL_REMOVE) {
    multi->unwatch(fd);
  } else {
    multi->watch(fd, what);
  }
  return 0;
}

int CurlMulti::onTimer(CURLM*, long milliseconds, void* self) {
  static_cast<CurlMulti*>(self)->setTimeout(milliseconds);
  return 0;
}

void CurlMulti::setTimeout(long milliseconds) {
  if (milliseconds < 0) {
    timer_.cancel();
    timerArmed_ = false;
    return;
  }
  if (milliseconds == 0) {
    // Even a zero time-out goes through the loop: curl must not be called back from inside its own callback.
    // It comes once per request, so it is posted rather than put on the timer, which would move the reactor's
    // system timer each time.
    if (timeoutPosted_) return;
    timeoutPosted_ = true;
    asio::post(executor_, [weak = weak_from_this()] {
      auto multi = weak.lock();
      if (!multi) return;
      multi->timeoutPosted_ = false;
      multi->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // curl names the same deadline again and again as time passes; re-arming for it would move the reactor's
  // system timer each time. A later deadline waits for the one armed: curl, woken early, names it again.
  if (timerArmed_ && timer_.expiry() <= deadline) return;
  timer_.expires_at(deadline);
  timerArmed_ = true;
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
    if (error) return;
    auto multi = weak.lock();
    if (!multi) return;
    multi->timerArmed_ = false;
    multi->act(CURL_SOCKET_TIMEOUT, 0);
  });
}

curl_socket_t CurlMulti::onOpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  const auto socket = platform::openSocket(address->family, address->socktype, address->protocol);
  return socket ? *socket : CURL_SOCKET_BAD;
}

int CurlMulti::onCloseSocket(void* self, curl_socket_t fd) {
  // Asio lets go of the descriptor before the number is free for reuse.
  static_cast<CurlMulti*>(self)->unwatch(fd);
  return platform::closeSocket(fd);
}

void CurlMulti::watch(curl_socket_t fd, int what) {
  auto found = watches_.find(fd);
  if (found == watches_.end()) {
    auto watch = std::make_shared<Watch>(executor_, fd);
    boost::system::error_code error;
    watch->descriptor.assign(asio::ip::tcp::v4(), fd, error);
    if (error) {
      logLine("http client: cannot watch a socket: " + error.message());
      return;
    }
    found = watches_.emplace(fd, std::move(watch)).first;
  }
  found->second->wanted = what;
  arm(found->second);
}

void CurlMulti::unwatch(curl_socket_t fd) {
  auto found = watches_.find(fd);
  if (found == watches_.end()) return;
  auto watch = std::move(found->second);
  watches_.erase(found);
  watch->gone = true;
  // Deregisters from the reactor and aborts the outstanding waits, leaving the socket itself open.
  boost::system::error_code ignored;
  watch->descriptor.release(ignored);
}

void CurlMulti::arm(const std::shared_ptr<Watch>& watch) {
  if ((watch->wanted & CURL_POLL_IN) && !watch->reading) armDirection(watch, true);
  if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) armDirection(watch, false);
}

void CurlMulti::armDirection(const std::shared_ptr<Watch>& watch, bool reading) {
  (reading ? watch->reading : watch->writing) = true;
  auto onReady = [weak = weak_from_this(), watch, reading](boost::system::error_code error) {
    auto multi = weak.lock();
    if (!multi) return;
    (reading ? watch->reading : watch->writing) = false;
    if (watch->gone || error == asio::error::operation_aborted) return;
    if (!(watch->wanted & (reading ? CURL_POLL_IN : CURL_POLL_OUT))) return;
    int events = reading ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    if (error) events |= CURL_CSELECT_ERR;
    multi->act(watch->fd, events);
    if (!watch->gone) multi->arm(watch);
  };
  // The reactor reports readiness by edges, curl expects levels: a socket that is ready already (data curl
  // left unread, say) would never signal again, so look before waiting.
  if (platform::socketReady(watch->fd, reading)) {
    asio::post(executor_, [onReady = std::move(onReady)]() mutable { onReady({}); });
    return;
  }
  watch->descriptor.async_wait(
      reading ? asio::socket_base::wait_read : asio::socket_base::wait_write,
      std::move(onReady));
}

void CurlMulti::act(curl_socket_t fd, int events) {
  // Keeps this object alive while curl runs callbacks that may drop the last transfer holding it.
  auto self = shared_from_this();
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  finishDone();
}

void CurlMulti::finishDone() {
  // Collected first: finishing removes the handle, which invalidates curl's message.
  std::vector<std::pair<Transfer*, CURLcode>> done;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    char* owner = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
    done.emplace_back(reinterpret_cast<Transfer*>(owner), message->data.result);
  }
  for (auto& [transfer, code] : done) transfer->finish(code);
}

}  // namespace quill::httpclient
