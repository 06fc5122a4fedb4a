#include "standin/gateway.hpp"

#include "base/quote.hpp"
#include "base/spawn.hpp"
#include "qwin/accept.hpp"
#include "qwin/wire.hpp"
#include "standin/admission.hpp"
#include "standin/listeners.hpp"

#include <array>
#include <functional>

namespace quill::standin {
namespace {

using tcp = asio::ip::tcp;

// The program keeps an admitted connection up to 600 s without a record; the gateway side waits longer still,
// so that it is never the one to give up on a quiet tunnel.
constexpr auto kTunnelReadTimeout = std::chrono::hours(24);
constexpr auto kRefusalLinger = std::chrono::seconds(5);
// A reader that holds four largest records: the records one read brings are all at hand, so the pipe port
// sends them to its visitor in one write.
constexpr std::size_t kRelayReadBuffer = 4 * (2 + qwin::kMaxRecord);

std::string peerOf(const tcp::socket& socket) {
  boost::system::error_code error;
  const auto endpoint = socket.remote_endpoint(error);
  return error ? std::string("?") : endpointText(endpoint);
}

// The faults that stop before the handshake: they read the 63-byte preamble as bytes.
Task<> preambleOnly(tcp::socket socket, Fault fault) {
  std::array<std::uint8_t, qwin::kPreambleSize> preamble;
  auto [error, n] = co_await asio::async_read(socket, asio::buffer(preamble), useTask);
  if (!error && fault == Fault::silent) {
    // Never answer: keep the connection until the program gives up on it.
    std::array<std::uint8_t, 512> ignored;
    for (;;) {
      auto [readError, count] = co_await socket.async_read_some(asio::buffer(ignored), useTask);
      if (readError) break;
    }
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

// After a REFUSE the program closes; closing first could reset the connection before the REFUSE is read.
Task<> closeAfterPeer(qwin::Records& records) {
  for (;;) {
    auto record = co_await records.read(kRefusalLinger);
    if (!record) break;
  }
  records.close();
}

Task<> serveAdmitted(std::shared_ptr<Network> network, int index, std::shared_ptr<Tunnel> tunnel, Fault fault) {
  auto& gateway = network->gateways()[index];
  auto executor = co_await asio::this_coro::executor;
  if (gateway.serve == ServeMode::pipe) {
    network->pool().hold(std::move(tunnel), network->pipeHold());
    co_return;
  }
  tunnel->session = TunnelSession::start(executor, tunnel->stream,
                                         TunnelSession::Options{.acknowledgePings = fault != Fault::noPingAck});
  network->pool().addLive(tunnel);
  co_await tunnel->session->ended();
  network->pool().remove(tunnel);
  tunnel->stream->close();
}

Task<> handleConnection(std::shared_ptr<Network> network, int index, tcp::socket socket) {
  const auto fault = network->gateways()[index].fault;
  const std::string address = network->gateways()[index].address;
  const auto peer = peerOf(socket);
  if (fault.mode == Fault::silent || fault.mode == Fault::closeAfterPreamble) {
    co_return co_await preambleOnly(std::move(socket), fault.mode);
  }

  const auto staticKey = network->staticKey();  // a rotation while this handshake runs does not affect it
  auto accepted = co_await qwin::acceptQWIN(std::move(socket), *staticKey, {}, {}, kRelayReadBuffer);
  if (!accepted) {
    network->log("gateway " + address + ": handshake with " + peer + " failed: " + accepted.error().message());
    co_return;
  }
  std::unique_ptr<qwin::Records> records = std::move(*accepted);
  std::optional<std::string> forcedRefusal;
  if (fault.mode == Fault::refuse) forcedRefusal = fault.reason;
  // Named, not a temporary inside the co_await: g++ 12 destroys a lambda temporary there twice.
  std::function<const zone::Zone&()> currentList = [network]() -> const zone::Zone& { return network->list(); };
  const auto admission = co_await admit(*records, currentList, forcedRefusal);

  auto& gateway = network->gateways()[index];
  switch (admission.outcome) {
    case Admission::Outcome::failed:
      network->log("gateway " + address + ": admission of " + peer + " failed: " + admission.detail);
      records->close();
      co_return;
    case Admission::Outcome::badProof:
      ++gateway.proofsBad;
      [[fallthrough]];
    case Admission::Outcome::refused:
      ++gateway.refused;
      network->log("gateway " + address + ": refused " + peer + " for " + quoted(admission.domain) + ": " +
                   admission.detail);
      co_await closeAfterPeer(*records);
      co_return;
    case Admission::Outcome::admitted:
      break;
  }
  ++gateway.admitted;
  network->log("gateway " + address + ": admitted " + peer + " for " + admission.domain);
  auto stream = std::make_shared<qwin::StreamConn>(std::move(records), kTunnelReadTimeout);
  const auto executor = co_await asio::this_coro::executor;
  auto tunnel = std::make_shared<Tunnel>(executor, index, admission.domain, stream);
  co_await serveAdmitted(std::move(network), index, std::move(tunnel), fault.mode);
}

}  // namespace

Task<> serveGateway(std::shared_ptr<Network> network, int index, tcp::acceptor& acceptor) {
  return acceptEach(acceptor, [network, index, executor = acceptor.get_executor()](tcp::socket socket) {
    spawnLogged(executor, handleConnection(network, index, std::move(socket)), "gateway connection");
  });
}

}  // namespace quill::standin
