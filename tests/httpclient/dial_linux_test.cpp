/*
 * Runs the TCP dialler against real loopback sockets and checks what comes out: a configured
 * connection, or an error whose text names the target and the cause. The helper `dial` drives one
 * attempt to its end on the test's own io_context and hands back a Dialled holding either the
 * socket or the error. A refusal comes from a port nobody listens on, a hang from a FullListener,
 * which has to stay alive while the dial runs. Where two address families compete, elapsed time
 * shows which path was taken, so the limits and the asserted bounds belong together.
 */
#include "httpclient/dial.hpp"

#include "support/proxy_run.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>

namespace quill::httpclient {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// What a dial gave: the connection, or why there is none.
struct Dialled {
  // Optional because a tcp::socket cannot be made without an executor. `dial` sets exactly one of
  // the two members.
  std::optional<tcp::socket> socket;
  std::optional<Error> error;
};

// The coroutine holds the arguments by reference, which works because runTask returns with the
// result before they go out of scope.
Dialled dial(asio::io_context& io, const std::string& host, std::uint16_t port, DialLimits limits) {
  return test::runTask(io, [&]() -> Task<Dialled> {
    auto connected = co_await dialTcp(io.get_executor(), host, port, limits);
    Dialled out;
    if (connected) {
      out.socket.emplace(std::move(*connected));
    } else {
      out.error = connected.error();
    }
    co_return out;
  }());
}

// Gives -1 when the option cannot be read. The tests expect 1 or 17, so a failed call shows up as
// a mismatch.
int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0) return -1;
  return value;
}

// A listener whose backlog is full: the system drops further connection attempts, so they hang.
struct FullListener {
  FullListener(asio::io_context& io, const tcp::endpoint& where) : acceptor(io), queued(io) {
    acceptor.open(where.protocol());
    // Has to come after open and before bind. Without it an IPv6 socket could take IPv4
    // connections as well.
    if (where.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
    acceptor.bind(where);
    // Linux still queues one connection with a backlog of 0. `queued` takes that place and is not
    // accepted, so the place stays occupied.
    acceptor.listen(0);
    queued.connect(acceptor.local_endpoint());
  }
  tcp::acceptor acceptor;
  tcp::socket queued;
};

TEST(Dial, AddressesOfLiteralsAndLocalhostNeedNoResolver) {
  asio::io_context io;
  struct Case {
    const char* host;
    std::vector<const char*> addresses;
  };
  const Case cases[] = {
      {"127.0.0.1", {"127.0.0.1"}},
      {"::1", {"::1"}},
      {"localhost", {"127.0.0.1", "::1"}},
      {"LocalHost", {"127.0.0.1", "::1"}},
      {"app.localhost", {"127.0.0.1", "::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto found = test::runTask(io, addressesOf(io.get_executor(), c.host, 8080));
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), c.addresses.size());
    for (std::size_t i = 0; i < c.addresses.size(); ++i) {
      EXPECT_EQ((*found)[i].address().to_string(), c.addresses[i]);
      EXPECT_EQ((*found)[i].port(), 8080);
    }
  }
}

TEST(Dial, TheConnectionHasNoDelayKeepAliveAndIsNotInherited) {
  asio::io_context io;
  tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  DialLimits limits;
  // An odd value that a system default is unlikely to match, so reading 17 back shows that the
  // limit reached the socket.
  limits.keepAlive = 17s;
  auto dialled = dial(io, "127.0.0.1", listener.local_endpoint().port(), limits);
  ASSERT_TRUE(dialled.socket) << dialled.error->message();
  const int fd = dialled.socket->native_handle();
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 17);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 17);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST(Dial, TheOtherFamilyIsTriedAtOnceWhenTheFirstRefuses) {
  asio::io_context io;
  // Only IPv6 listens: "localhost" tries 127.0.0.1 first, which refuses.
  tcp::acceptor listener(io);
  listener.open(tcp::v6());
  listener.set_option(asio::ip::v6_only(true));
  listener.bind({asio::ip::address_v6::loopback(), 0});
  listener.listen();
  DialLimits limits;
  // If the second family waited for this delay, the dial would take at least 10 s. Finishing
  // within 5 s shows that the refusal itself started the next attempt.
  limits.otherFamilyDelay = 10s;
  const auto start = std::chrono::steady_clock::now();
  auto dialled = dial(io, "localhost", listener.local_endpoint().port(), limits);
  ASSERT_TRUE(dialled.socket) << dialled.error->message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(dialled.socket->remote_endpoint().address().is_v6());
}

TEST(Dial, TheOtherFamilyJoinsAfterItsDelayWhileTheFirstHangs) {
  asio::io_context io;
  FullListener hanging(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = hanging.acceptor.local_endpoint().port();
  tcp::acceptor working(io);
  working.open(tcp::v6());
  working.set_option(asio::ip::v6_only(true));
  boost::system::error_code taken;
  // One dial uses the same port for both families, but the system picked this one for IPv4 alone.
  // It may be in use on ::1, and then the test cannot be set up.
  working.bind({asio::ip::address_v6::loopback(), port}, taken);
  if (taken) GTEST_SKIP() << "port " << port << " is taken on ::1";
  working.listen();
  DialLimits limits;
  limits.connect = 10s;
  limits.otherFamilyDelay = 100ms;
  const auto start = std::chrono::steady_clock::now();
  auto dialled = dial(io, "localhost", port, limits);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(dialled.socket) << dialled.error->message();
  EXPECT_TRUE(dialled.socket->remote_endpoint().address().is_v6());
  // A little under the 100 ms delay to allow for timer rounding. The upper bound stays below the
  // 10 s connect limit, so the hanging attempt was not waited out.
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 5s);
}

TEST(Dial, AConnectionThatHangsEndsAtTheLimit) {
  asio::io_context io;
  FullListener hanging(io, {asio::ip::address_v4::loopback(), 0});
  DialLimits limits;
  limits.connect = 150ms;
  const auto start = std::chrono::steady_clock::now();
  auto dialled = dial(io, "127.0.0.1", hanging.acceptor.local_endpoint().port(), limits);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(dialled.error);
  EXPECT_TRUE(dialled.error->is(ErrorKind::timeout));
  EXPECT_EQ(dialled.error->message(),
            "connecting to 127.0.0.1:" + std::to_string(hanging.acceptor.local_endpoint().port()) + ": timed out");
}

TEST(Dial, ARefusalSaysWhereAndWhy) {
  asio::io_context io;
  tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = listener.local_endpoint().port();
  // Closing keeps the number but leaves no listener behind it, so the system refuses the
  // connection at once.
  listener.close();
  auto dialled = dial(io, "127.0.0.1", port, {});
  ASSERT_TRUE(dialled.error);
  EXPECT_EQ(dialled.error->message(), "connecting to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

}  // namespace
}  // namespace quill::httpclient
