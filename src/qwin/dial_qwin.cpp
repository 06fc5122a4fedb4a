/*
 * Connects to a gateway as the initiator of the QWIN handshake and returns the record layer on top
 * of the connection. The address is split, looked up and its endpoints tried under the connect
 * limit; the preamble and its reply then run under a handshake limit of their own. The states made
 * from the reply move into Records together with the socket and the bytes already read behind the
 * reply. Failures travel up as Result values, and a limit that runs out becomes an error of kind
 * timeout.
 */
#include "base/env.hpp"
#include "base/look_up.hpp"
#include "noise/handshake.hpp"
#include "qwin/errors.hpp"
#include "qwin/handshake_io.hpp"
#include "qwin/records.hpp"
#include "qwin/watchdog.hpp"

#include <algorithm>
#include <optional>
#include <variant>

namespace quill::qwin {
namespace {

using tcp = asio::ip::tcp;

// The host is held without its brackets. The port stays text: it may be a name or even empty,
// since only numeric ports are range-checked before the lookup.
struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port" the strict way: a host with a colon must be bracketed exactly once.
Result<HostPort> splitHostPort(std::string_view address) {
  const auto fail = [&](std::string_view why) {
    return Error("address " + std::string(address) + ": " + std::string(why));
  };
  std::string_view host;
  std::string_view rest;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // For "[::1]:443" the bracket closes at 4, so the host is the 3 characters "::1" and the rest
    // is ":443".
    host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (!rest.starts_with(':')) return fail("missing port in address");
  } else {
    // Splitting at the last colon leaves "::1" as the host of "::1:443", and the colons still in
    // it get the address refused below.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    rest = address.substr(colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // Catches strays that both branches let through, such as "[[::1]:443", whose host comes out as
  // "[::1".
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected bracket in address");
  const auto port = rest.substr(1);
  const bool numeric = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  // The length is tested first, so stoul only sees numbers it can hold and cannot throw. "65536"
  // passes the length test and fails the value test; "000443" fails on length alone.
  if (numeric && (port.size() > 5 || std::stoul(std::string(port)) > 65535)) return fail("invalid port");
  return HostPort{std::string(host), std::string(port)};
}

// The lookup the dial can stop waiting for, with the texts of its failures.
Task<Result<tcp::resolver::results_type>> resolve(asio::any_io_executor executor, const HostPort& target) {
  auto looked = co_await lookUp(std::move(executor), target.host, target.port);
  if (!looked.finished) co_return Error("lookup " + target.host + ": cancelled", ErrorKind::cancelled);
  if (looked.error) co_return Error::fromCode(looked.error).wrapped("lookup " + target.host);
  co_return std::move(looked.results);
}

// Tries each address in turn and reports the first failure. Asio's own range connect would report a socket
// it could not open (out of descriptors) as "operation aborted", which reads as a cancellation.
Task<Result<void>> resolveAndConnect(tcp::socket& socket, const HostPort& target) {
  auto endpoints = co_await resolve(socket.get_executor(), target);
  if (!endpoints) co_return endpoints.error();
  std::optional<Error> first;
  for (const auto& entry : *endpoints) {
    boost::system::error_code error;
    // A failed attempt leaves the socket open, and opening an open socket is an error. Opening it
    // anew also lets the next address be of another family, IPv6 after IPv4 for instance.
    socket.close(error);
    socket.open(entry.endpoint().protocol(), error);
    // When the open failed, its code is kept as this address's failure and the loop goes on to the
    // next one.
    if (!error) {
      auto [connectError] = co_await socket.async_connect(entry.endpoint(), useTask);
      error = connectError;
    }
    if (!error) co_return Result<void>{};
    if (!first) first = Error::fromCode(error);
    // The time limit ran out: no further address is tried.
    if (error == asio::error::operation_aborted) break;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  // Reached without a recorded failure only when the lookup succeeded with an empty list.
  if (!first) first = Error("lookup " + target.host + ": no address");
  co_return *first;
}

// The connection to `address` within `timeout`, name resolution included.
Task<Result<tcp::socket>> connectWithin(asio::any_io_executor executor, const std::string& address,
                                        std::chrono::steady_clock::duration timeout) {
  auto target = splitHostPort(address);
  if (!target) co_return target.error().wrapped("dial tcp");
  tcp::socket socket(executor);
  asio::steady_timer limit(executor, deadlineAfter(timeout));
  // The task works on this frame's socket and target by reference. If the timer wins, the connect
  // is cancelled and its own error dropped in favour of the timeout; the socket closes as the
  // frame ends.
  auto outcome = co_await (resolveAndConnect(socket, *target) || limit.async_wait(useTask));
  if (outcome.index() == 1) co_return Error("dial tcp " + address + ": i/o timeout", ErrorKind::timeout);
  if (auto& connected = std::get<0>(outcome); !connected) co_return connected.error().wrapped("dial tcp " + address);
  co_return std::move(socket);
}

// Lays out the fields where answerPreamble looks for them: name at 0, version at 4, key identifier
// at 5, message length at 13, message from 15.
Bytes preambleFor(ByteView gatewayKey, ByteView message) {
  Bytes preamble = toBytes("QWIN");
  preamble.reserve(kPreambleSize);
  preamble.push_back(kVersion);
  const auto id = noise::keyID(gatewayKey);
  preamble.insert(preamble.end(), id.begin(), id.end());
  putU16(preamble, static_cast<std::uint16_t>(message.size()));
  preamble.insert(preamble.end(), message.begin(), message.end());
  return preamble;
}

}  // namespace

// Brackets a host that contains a colon, so "::1" and "443" give "[::1]:443". The gateway must
// come bare: one already in brackets would get a second pair, which splitHostPort refuses.
std::string gatewayAddress(std::string_view gateway, std::string_view port) {
  if (gateway.find(':') != std::string_view::npos) return "[" + std::string(gateway) + "]:" + std::string(port);
  return std::string(gateway) + ":" + std::string(port);
}

// The key is a view that is read again after the connect has suspended, so the caller must keep
// its bytes alive while the task runs.
Task<Result<std::unique_ptr<Records>>> dialQWIN(asio::any_io_executor executor, std::string gateway,
                                                 ByteView gatewayKey, Limits limits,
                                                 std::function<void()> onConnected) {
  const std::string address = gatewayAddress(gateway, envOr("QIL_TUNNEL_PORT", "443"));
  auto connected = co_await connectWithin(executor, address, limits.connect);
  if (!connected) co_return connected.error();
  // Runs once TCP is connected but before the handshake; its running time counts against neither
  // limit, as the handshake timer starts further down.
  if (onConnected) onConnected();
  tcp::socket socket = std::move(*connected);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  auto initiation = noise::initiate(gatewayKey);
  if (!initiation) {
    socket.close(ignored);
    co_return initiation.error();
  }
  const Bytes preamble = preambleFor(gatewayKey, initiation->message);

  RecordReader reader;
  // Kept outside the raced task so that it can still be read after the timer has cancelled the
  // exchange: it decides between the write and read timeout texts and picks out the missing reply
  // length.
  HandshakeStage stage = HandshakeStage::preamble;
  asio::steady_timer limit(executor, deadlineAfter(limits.handshake));
  auto outcome = co_await (exchangePreamble(socket, preamble, reader, stage) || limit.async_wait(useTask));
  Result<Bytes> reply = outcome.index() == 0
                            ? std::move(std::get<0>(outcome))
                            : Result<Bytes>(Error(stage == HandshakeStage::preamble ? "write: i/o timeout"
                                                                                    : "read: i/o timeout",
                                                  ErrorKind::timeout));
  if (!reply) {
    socket.close(ignored);
    // Whatever keeps the reply's length from arriving, the likeliest cause is a gateway that no longer takes
    // this key, which a newer domain list would name.
    if (stage == HandshakeStage::replyLength) co_return Error(std::string(kGatewayClosed), ErrorKind::closed);
    co_return reply.error();
  }

  auto states = std::move(initiation->finish)(*reply);
  if (!states) {
    socket.close(ignored);
    co_return states.error();
  }
  // Records may arrive in the same read as the reply. They are copied because the view points into
  // a reader that ends with this frame; dropping them would lose the start of the stream.
  const ByteView behindReply = reader.buffered();
  co_return std::make_unique<Records>(std::move(socket), Bytes(behindReply.begin(), behindReply.end()),
                                      std::move(states->send), std::move(states->receive), limits);
}

}  // namespace quill::qwin
