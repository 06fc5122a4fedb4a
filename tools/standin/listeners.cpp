#include "standin/listeners.hpp"

namespace quill::standin {
namespace {

using tcp = asio::ip::tcp;

// Attempts at finding a port free on every address before giving up.
constexpr int kPortAttempts = 50;
// A failed accept other than the close (out of descriptors, say) is retried after this pause, not at once.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

}  // namespace

std::string gatewayAddress(int index) { return "127.0.0." + std::to_string(index + 1); }

Result<tcp::acceptor> listenOn(asio::any_io_executor executor, const std::string& address, std::uint16_t port) {
  boost::system::error_code error;
  const auto ip = asio::ip::make_address(address, error);
  if (error) return Error(address + ": " + error.message());
  const tcp::endpoint endpoint(ip, port);
  tcp::acceptor acceptor(executor);
  const auto failed = [&](const char* what) {
    return Error(std::string(what) + " " + address + ":" + std::to_string(port) + ": " + error.message());
  };
  acceptor.open(endpoint.protocol(), error);
  if (error) return failed("open");
  acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (error) return failed("set options of");
  acceptor.bind(endpoint, error);
  if (error) return failed("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return failed("listen on");
  return acceptor;
}

Result<std::vector<tcp::acceptor>> listenOnAll(asio::any_io_executor executor,
                                               const std::vector<std::string>& addresses, std::uint16_t port) {
  for (int attempt = 0;; ++attempt) {
    std::vector<tcp::acceptor> acceptors;
    std::uint16_t shared = port;
    for (const auto& address : addresses) {
      auto acceptor = listenOn(executor, address, shared);
      if (!acceptor) {
        // Taken on a later address by chance: pick another port, unless the caller chose this one.
        if (port != 0 || acceptors.empty() || attempt + 1 == kPortAttempts) return acceptor.error();
        break;
      }
      boost::system::error_code error;
      shared = acceptor->local_endpoint(error).port();
      acceptors.push_back(std::move(*acceptor));
    }
    if (acceptors.size() == addresses.size()) return acceptors;
  }
}

Task<> acceptEach(tcp::acceptor& acceptor, std::function<void(tcp::socket)> onAccepted) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(useTask);
    if (!acceptor.is_open() || error == asio::error::operation_aborted) co_return;
    if (error) {
      asio::steady_timer pause(acceptor.get_executor(), kAcceptRetry);
      co_await pause.async_wait(useTask);
      continue;
    }
    onAccepted(std::move(socket));
  }
}

}  // namespace quill::standin
