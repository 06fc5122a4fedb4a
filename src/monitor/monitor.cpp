/*
 * Opens the local monitor's listening socket, gives a slot its recording handler and files the
 * visits those handlers deliver. Control starts at open, which does the work that can fail first
 * and then builds the Monitor and its Server; start must follow before a page is served. Live
 * requests and replays meet in recorded, since capturing and replaying both get this object as
 * their Recorder. A replay runs a kept visit through the site handler and ends in a new visit.
 */
#include "monitor/monitor.hpp"

#include "monitor/replay.hpp"
#include "monitor/server.hpp"
#include "platform/socket.hpp"

#include <openssl/rand.h>

#include <array>

namespace quill::monitor {
namespace {

using namespace std::chrono_literals;

// How long a replayed answer may go on (an event stream would not end by itself).
constexpr auto kReplayLimit = 30s;

// The 16 bytes become 32 hex digits, high half first: 0xa7 gives "a" and then "7". If RAND_bytes
// reports anything but 1 there is no token, and open fails.
Result<std::string> makeToken() {
  std::array<unsigned char, 16> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return Error("random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : random) {
    token += kHex[byte >> 4];
    token += kHex[byte & 0x0f];
  }
  return Result<std::string>(boost::system::in_place_value, std::move(token));
}

}  // namespace

Monitor::Monitor(asio::any_io_executor executor, Address bound, std::string token)
    : executor_(std::move(executor)), bound_(std::move(bound)), token_(std::move(token)) {}

Monitor::~Monitor() = default;

Result<std::unique_ptr<Monitor>> Monitor::open(asio::any_io_executor executor, const Address& address,
                                                  std::string_view text) {
  const auto fail = [&](const std::string& why) {
    std::string message(kMonitorVariable);
    message += '=';
    message += text;
    message += ": ";
    message += why;
    return Error(std::move(message));
  };
  auto token = makeToken();
  if (!token) return fail(token.error().message());
  boost::system::error_code error;
  const auto ip = asio::ip::make_address(address.ip, error);
  if (error) return fail(error.message());
  const asio::ip::tcp::endpoint endpoint(ip, address.port);
  asio::ip::tcp::acceptor acceptor(executor);
  const std::string where = (ip.is_v6() ? "[" + address.ip + "]" : address.ip) + ":" + std::to_string(address.port);
  if (acceptor.open(endpoint.protocol(), error); error) return fail("can't listen on " + where + ": " + error.message());
  // Sits between open and bind: a socket option needs an open socket, and after bind it would come
  // too late.
  platform::allowRebind(acceptor);
  if (acceptor.bind(endpoint, error); error) return fail("can't listen on " + where + ": " + error.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, error); error) {
    return fail("can't listen on " + where + ": " + error.message());
  }
  Address bound = address;
  // Port 0 lets the system choose, so the port really bound is read back for url() and for the
  // server's Host check.
  bound.port = acceptor.local_endpoint(error).port();
  std::unique_ptr<Monitor> monitor(new Monitor(executor, std::move(bound), std::move(*token)));
  monitor->server_ = std::make_unique<Server>(*monitor, std::move(acceptor));
  return monitor;
}

void Monitor::start() { server_->start(); }

std::string Monitor::url() const {
  const std::string host = bound_.ip == "::1" ? "[::1]" : bound_.ip;
  return "http://" + host + ":" + std::to_string(bound_.port) + "/";
}

http::HandlerPtr Monitor::slotHandler(std::size_t slot, http::HandlerPtr site) {
  const auto& all = slots();
  // A slot number past the table is recorded under an empty gateway name.
  return capturing(std::move(site), *this, slot < all.size() ? all[slot].gateway : std::string());
}

std::uint64_t Monitor::recorded(std::shared_ptr<Visit> visit) {
  visit->id = visits_.nextId();
  visited(VisitFigures{.status = visit->status, .took = visit->took, .bytesIn = visit->bytesIn, .bytesOut = visit->bytesOut});
  // Copied out first, as the pointer is empty once it has been moved into the ring.
  const auto id = visit->id;
  visits_.add(std::move(visit));
  return id;
}

Task<Result<std::uint64_t>> Monitor::replay(std::uint64_t id) {
  // Held for the replay's time, so that the ring going round meanwhile cannot take it away.
  const auto original = visits_.find(id);
  if (!original) co_return Error("No such visit.");
  if (!site_) co_return Error("Nothing to replay through.");
  ReplayRequest request(*original, executor_);
  ReplayWriter writer(kReplayLimit);
  // Starts at 0 and is shared with the replaying handler, which fills it in; it is read only after
  // serve has finished.
  auto madeId = std::make_shared<std::uint64_t>(0);
  const auto handler = replaying(site_, *this, id, madeId);
  co_await handler->serve(writer, request);
  co_return *madeId;
}

}  // namespace quill::monitor
