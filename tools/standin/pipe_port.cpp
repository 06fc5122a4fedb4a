#include "standin/pipe_port.hpp"

#include "base/spawn.hpp"
#include "qwin/wire.hpp"
#include "standin/listeners.hpp"

#include <array>
#include <memory>

namespace quill::standin {
namespace {

using tcp = asio::ip::tcp;

// As much as the visitor has sent, up to what one record carries: each read becomes one record, sealed
// straight into the tunnel's send buffer. The other way, records are opened straight into the buffer that then
// goes to the visitor, as many together as arrived together, up to kGather bytes.
constexpr std::size_t kChunk = qwin::kMaxPlaintext;
constexpr std::size_t kGather = 4 * kChunk;

// Whichever direction ends first ends both: the tunnel has no half-close to pass on, and closing wakes the
// other direction at once.
void closeBoth(tcp::socket& visitor, ByteStream& tunnel) {
  boost::system::error_code ignored;
  visitor.close(ignored);
  tunnel.close();
}

Task<> visitorToTunnel(tcp::socket& visitor, ByteStream& tunnel) {
  std::array<std::uint8_t, kChunk> buffer;
  for (;;) {
    auto [error, n] = co_await visitor.async_read_some(asio::buffer(buffer), useTask);
    if (error) break;
    auto sent = co_await tunnel.write(ByteView(buffer.data(), n));
    if (sent.error) break;
  }
  closeBoth(visitor, tunnel);
}

Task<> tunnelToVisitor(qwin::StreamConn& tunnel, tcp::socket& visitor) {
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kGather);
  for (;;) {
    auto n = co_await tunnel.read({buffer.get(), kChunk});
    if (!n) break;
    std::size_t gathered = *n;
    while (kGather - gathered >= kChunk) {
      const std::size_t more = tunnel.readNow({buffer.get() + gathered, kChunk});
      if (more == 0) break;
      gathered += more;
    }
    auto [error, written] = co_await asio::async_write(visitor, asio::buffer(buffer.get(), gathered), useTask);
    if (error) break;
  }
  closeBoth(visitor, tunnel);
}

Task<> spliceVisitor(std::shared_ptr<Network> network, tcp::socket visitor,
                     std::chrono::steady_clock::duration patience) {
  auto tunnel = co_await network->pool().takeHeld(patience);
  boost::system::error_code ignored;
  if (!tunnel) {
    network->log("pipe: no held tunnel connection came; closing the visitor");
    visitor.close(ignored);
    co_return;
  }
  const auto address = network->gateways()[tunnel->gateway].address;
  network->log("pipe: visitor spliced onto a tunnel of gateway " + address + " for " + tunnel->domain);
  co_await (visitorToTunnel(visitor, *tunnel->stream) && tunnelToVisitor(*tunnel->stream, visitor));
  network->pool().remove(tunnel);
}

}  // namespace

Task<> servePipe(std::shared_ptr<Network> network, tcp::acceptor& acceptor,
                 std::chrono::steady_clock::duration patience) {
  return acceptEach(acceptor, [network, patience, executor = acceptor.get_executor()](tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    spawnLogged(executor, spliceVisitor(network, std::move(socket), patience), "pipe visitor");
  });
}

}  // namespace quill::standin
