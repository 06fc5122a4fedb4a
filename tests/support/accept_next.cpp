/*
 * Keeps accepting until there is a socket to hand over, or nothing once the acceptor is closed or
 * the accept cancelled; other errors cost ten milliseconds each.
 */
#include "support/accept_next.hpp"

#include <chrono>

namespace quill::test {

Task<std::optional<asio::ip::tcp::socket>> acceptNext(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(useTask);
    if (!acceptor.is_open() || error == asio::error::operation_aborted) co_return std::nullopt;
    if (!error) co_return std::move(socket);
    asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
    co_await pause.async_wait(useTask);
  }
}

}  // namespace quill::test
