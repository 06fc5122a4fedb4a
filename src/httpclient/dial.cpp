#include "httpclient/dial.hpp"

#include "base/look_up.hpp"
#include "base/signal.hpp"
#include "platform/socket.hpp"

#include <memory>
#include <optional>

namespace quill::httpclient {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

bool isLocalhostName(std::string_view host) {
  const auto lowerEquals = [](std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[i]) return false;
    }
    return true;
  };
  constexpr std::string_view kName = "localhost";
  if (lowerEquals(host, kName)) return true;
  // The size test demands at least one character before the dot: "a.localhost" (11 > 10) passes,
  // ".localhost" (10) does not. The dot test keeps out "mylocalhost".
  return host.size() > kName.size() + 1 && host[host.size() - kName.size() - 1] == '.' &&
         lowerEquals(host.substr(host.size() - kName.size()), kName);
}

// Host and port for error texts. A colon in the host can only mean an IPv6 address, so "::1" and
// 443 give "[::1]:443".
std::string described(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Task<Result<std::vector<tcp::endpoint>>> resolve(asio::any_io_executor executor, const std::string& host,
                                                 std::uint16_t port) {
  // The port is already a number, so numeric_service keeps the resolver from looking it up as a
  // service name.
  auto looked = co_await lookUp(std::move(executor), host, std::to_string(port), tcp::resolver::numeric_service);
  if (looked.error) co_return Error::fromCode(looked.error).wrapped("looking up " + host);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : looked.results) endpoints.push_back(entry.endpoint());
  // An empty answer becomes an error here, so a successful result holds at least one endpoint.
  if (endpoints.empty()) co_return Error("looking up " + host + ": no address");
  co_return endpoints;
}

// One connection attempt that gives up at `deadline`.
Task<Result<tcp::socket>> attempt(asio::any_io_executor executor, tcp::endpoint endpoint, Clock::time_point deadline) {
  const auto protocol = endpoint.protocol();
  const auto fd = platform::openSocket(protocol.family(), protocol.type(), protocol.protocol());
  if (!fd) co_return Error::fromCode(platform::lastSocketError());
  tcp::socket socket(executor);
  boost::system::error_code error;
  socket.assign(protocol, *fd, error);
  // A failed assign leaves the descriptor without an owner, so it is closed by hand; after a
  // successful one the socket object closes it on every return.
  if (error) {
    platform::closeSocket(*fd);
    co_return Error::fromCode(error);
  }
  // The deadline cancels the connect from the timer's handler: a task racing the connect would cost more than
  // the connect itself on loopback, where the proxy dials once per request under load. The handler holds only
  // the shared state, since it may run after this frame is gone.
  struct Watch {
    tcp::socket* socket;
    bool expired = false;
  };
  auto watch = std::make_shared<Watch>(Watch{&socket});
  asio::steady_timer limit(executor, deadline);
  limit.async_wait([watch](boost::system::error_code error) {
    // A timer that has already expired can still deliver its handler without an error after the
    // connect is over; the null pointer then stops it from touching a socket that was moved or
    // destroyed.
    if (error || watch->socket == nullptr) return;
    watch->expired = true;
    boost::system::error_code ignored;
    watch->socket->close(ignored);
  });
  auto [connectError] = co_await socket.async_connect(endpoint, useTask);
  watch->socket = nullptr;
  // Tested before connectError: closing the socket makes the connect end as aborted, which would
  // hide the time-out. It also catches a connect that succeeded just before the handler closed its
  // socket.
  if (watch->expired) co_return Error("timed out", ErrorKind::timeout);
  if (connectError) co_return Error::fromCode(connectError);
  co_return std::move(socket);
}

// The addresses of one family in turn; each but the last gets half of the time left.
Task<Result<tcp::socket>> inTurn(asio::any_io_executor executor, std::vector<tcp::endpoint> endpoints,
                                 Clock::time_point deadline) {
  std::optional<Error> first;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    // With 30 s left and three addresses that never answer, the attempts get 15 s, 7.5 s and the
    // last 7.5 s.
    const auto until = i + 1 < endpoints.size() ? now + (deadline - now) / 2 : deadline;
    auto connected = co_await attempt(executor, endpoints[i], until);
    if (connected) co_return std::move(*connected);
    if (!first) first = connected.error();
  }
  // The first address's error is the one reported; there is none only when no attempt was started.
  co_return first ? *first : Error("timed out", ErrorKind::timeout);
}

// Side 0 is the family of the first address listed, side 1 the other. An outcome holds an error
// both before and after a failed try, so `failed` tells the two apart.
struct FamilyRace {
  explicit FamilyRace(const asio::any_io_executor& executor) : firstFailed(executor) {}
  Result<tcp::socket> outcome[2] = {Error("not tried"), Error("not tried")};
  bool failed[2] = {false, false};
  Signal firstFailed;
};

// One side of the race between the families. It ends the race when it connects, or when it fails after the
// other side did; otherwise it waits for the other side to end the race.
Task<> family(FamilyRace& race, int side, asio::any_io_executor executor, std::vector<tcp::endpoint> endpoints,
              Clock::time_point deadline, Clock::duration delay) {
  if (side == 1) {
    asio::steady_timer head(executor, Clock::now() + delay);
    // Whichever comes first, the end of the delay or the failure of side 0, lets side 1 begin.
    co_await (head.async_wait(useTask) || race.firstFailed.wait());
  }
  auto connected = co_await inTurn(executor, std::move(endpoints), deadline);
  race.outcome[side] = std::move(connected);
  // Returning completes this side of the || in connectAny, which cancels the other.
  if (race.outcome[side]) co_return;
  race.failed[side] = true;
  if (side == 0) race.firstFailed.fire();
  if (race.failed[1 - side]) co_return;
  // Returning now would end the race and cancel a side that may still connect, so this one sleeps
  // until it is cancelled.
  asio::steady_timer never(executor, Clock::time_point::max());
  co_await never.async_wait(useTask);
}

Task<Result<tcp::socket>> connectAny(asio::any_io_executor executor, const std::vector<tcp::endpoint>& endpoints,
                                     Clock::time_point deadline, Clock::duration otherFamilyDelay) {
  std::vector<tcp::endpoint> first;
  std::vector<tcp::endpoint> second;
  // The resolver's order decides which family leads and is kept within each: v6a, v4a, v6b gives
  // {v6a, v6b} and then {v4a}.
  for (const auto& endpoint : endpoints) {
    (endpoint.protocol() == endpoints.front().protocol() ? first : second).push_back(endpoint);
  }
  if (second.empty()) co_return co_await inTurn(executor, std::move(first), deadline);
  FamilyRace race(executor);
  // The || resumes only once both sides have ended, the loser by cancellation, so their references
  // to `race` stay valid.
  co_await (family(race, 0, executor, std::move(first), deadline, otherFamilyDelay) ||
            family(race, 1, executor, std::move(second), deadline, otherFamilyDelay));
  if (race.outcome[0]) co_return std::move(race.outcome[0]);
  if (race.outcome[1]) co_return std::move(race.outcome[1]);
  // Reached when neither side connected; the leading family's error stands for both.
  co_return race.outcome[0].error();
}

// The addresses that need no resolver: an address itself, or loopback for "localhost" and the names under it,
// which mean this computer whatever a resolver says (IPv4 first).
std::optional<std::vector<tcp::endpoint>> knownAddresses(const std::string& host, std::uint16_t port) {
  // IPv4 first: a server on this computer is dialled once per request under load, and the IPv6 parse that
  // make_address tries first costs more than the IPv4 one.
  boost::system::error_code notAnAddress;
  if (const auto v4 = asio::ip::make_address_v4(host, notAnAddress); !notAnAddress) {
    return std::vector<tcp::endpoint>{{v4, port}};
  }
  const auto address = asio::ip::make_address(host, notAnAddress);
  if (!notAnAddress) return std::vector<tcp::endpoint>{{address, port}};
  if (isLocalhostName(host)) {
    return std::vector<tcp::endpoint>{{asio::ip::address_v4::loopback(), port}, {asio::ip::address_v6::loopback(), port}};
  }
  return std::nullopt;
}

}  // namespace

// Sets no time limit on the lookup; dialTcp calls resolve itself so that it can race it against
// its deadline.
Task<Result<std::vector<tcp::endpoint>>> addressesOf(asio::any_io_executor executor, const std::string& host,
                                                     std::uint16_t port) {
  if (auto known = knownAddresses(host, port)) co_return std::move(*known);
  co_return co_await resolve(std::move(executor), host, port);
}

Task<Result<tcp::socket>> dialTcp(asio::any_io_executor executor, std::string host, std::uint16_t port,
                                  DialLimits limits) {
  // Fixed once for both stages: a lookup that takes 10 s of a 30 s limit leaves 20 s for
  // connecting.
  const auto deadline = Clock::now() + limits.connect;
  auto endpoints = knownAddresses(host, port);
  if (!endpoints) {
    asio::steady_timer limit(executor, deadline);
    auto looked = co_await (resolve(executor, host, port) || limit.async_wait(useTask));
    // Index 1 means the timer finished first and the lookup was cancelled.
    if (looked.index() == 1) co_return Error("looking up " + host + ": timed out", ErrorKind::timeout);
    auto& resolved = std::get<0>(looked);
    if (!resolved) co_return resolved.error();
    endpoints = std::move(*resolved);
  }

  auto connected = co_await connectAny(executor, *endpoints, deadline, limits.otherFamilyDelay);
  if (!connected) co_return connected.error().wrapped("connecting to " + described(host, port));
  auto& socket = *connected;
  // A socket that refuses no-delay is still returned, since the connection itself works.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  platform::enableKeepAlive(socket.native_handle(), limits.keepAlive, limits.keepAlive);
  co_return std::move(socket);
}

}  // namespace quill::httpclient
