/*
 * Puts the HTTP/1 client behind the proxy's transport interface. A transport splits its target
 * once and makes one connection pool for it; each start then renders the request head as text and
 * hands it, with the shared pool, to a new exchange, through which the caller moves the bodies.
 * The body's kind decides the framing fields, which are written here and not taken from the
 * request's headers. A bad port does not stop construction but fails every start.
 */
#include "site/proxy/beast_transport.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace quill::site {
namespace {

using httpclient::Http1Exchange;
using httpclient::Http1Request;
using httpclient::ResponseHead;

// What curl's isspace takes for blank.
bool blank(std::string_view value) {
  // An empty value counts as blank too, so a caller that treats the two differently must test for
  // empty first.
  return value.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// curl waits for "100 Continue" when the first Expect field holds "100-continue" anywhere, in any case.
bool asksToContinue(const http::Headers& headers) {
  const auto expect = headers.get("Expect");
  if (!expect) return false;
  constexpr std::string_view kToken = "100-continue";
  // Written as a sum because a subtraction would wrap around for a value shorter than the token;
  // such a value never enters the loop.
  for (std::size_t at = 0; at + kToken.size() <= expect->size(); ++at) {
    if (http::equalsIgnoringCase(expect->substr(at, kToken.size()), kToken)) return true;
  }
  return false;
}

struct HostPort {
  std::string host;  // without brackets
  // Stays 80 when the target names no port or ends in a bare ":". It is wider than a port so that
  // a number out of range can be held and refused later.
  std::uint32_t port = 80;
};

// The target's "host:port" ("[::1]:3000", "localhost") as the dial takes it.
HostPort splitTarget(std::string_view address) {
  HostPort out;
  std::string_view port;
  if (address.starts_with('[')) {
    // For "[::1]:3000" the bracket closes at 4: the host is the 3 characters from 1, "::1", and
    // the port starts at 6. Without a closing bracket the host is all the rest and the port stays
    // 80.
    const auto close = address.find(']');
    out.host = std::string(address.substr(1, close - 1));
    if (close != std::string_view::npos && close + 1 < address.size()) port = address.substr(close + 2);
  } else if (const auto colon = address.rfind(':'); colon != std::string_view::npos) {
    // The split is at the last colon, so an IPv6 address must come in brackets to be read as one.
    out.host = std::string(address.substr(0, colon));
    port = address.substr(colon + 1);
  } else {
    out.host = std::string(address);
  }
  if (!port.empty()) {
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // 65536 marks a port that cannot be used. The test of `end` refuses "80x", which from_chars
    // alone would read as 80; a number such as 70000 is kept and is out of range by itself.
    out.port = error == std::errc() && end == port.data() + port.size() ? value : 65536;
  }
  return out;
}

// The client's exchange behind the proxy's seam; one object, so one allocation per request.
class BeastExchange final : public ProxyExchange, public Http1Exchange {
 public:
  using Http1Exchange::Http1Exchange;

  // The qualified names in these overrides are needed: a plain readHead() here would call itself
  // without end.
  Task<Result<ResponseHead>> readHead() override { return Http1Exchange::readHead(); }
  Task<Result<ByteView>> readBody(std::size_t most) override { return Http1Exchange::readBody(most); }
  http::Headers trailers() const override { return Http1Exchange::trailers(); }
  // In HTTP/1.1 trailers can follow only a chunked body.
  bool mayCarryTrailers() const override { return Http1Exchange::chunked(); }
  Task<Result<void>> writeBody(ByteView bytes) override { return Http1Exchange::writeBody(bytes); }
  Task<Result<void>> endBody() override { return Http1Exchange::endBody(); }
  void cancel(Error error) override { Http1Exchange::cancel(std::move(error)); }
  bool running() const override { return Http1Exchange::running(); }
};

class BeastTransport final : public ProxyTransport {
 public:
  BeastTransport(asio::any_io_executor executor, const TargetUrl& target, ProxyLimits limits,
                 std::size_t idleConnections) {
    const auto where = splitTarget(target.host);
    portInRange_ = where.port <= 65535;
    // For a port out of range the pool gets 0, which is never dialled because start refuses first.
    // The keep-alive time is cut to whole seconds and raised to at least one: 2500 ms becomes 2 s,
    // and 500 ms becomes 1 s instead of 0.
    pool_ = httpclient::Http1Pool::create(
        std::move(executor), where.host, static_cast<std::uint16_t>(portInRange_ ? where.port : 0),
        {.connect = limits.connect,
         .keepAlive = std::max(std::chrono::duration_cast<std::chrono::seconds>(limits.keepAlive), 1s),
         .responseHeaders = limits.responseHeaders,
         .expectContinue = limits.expectContinue,
         .idleConnection = limits.idleConnection,
         .idleConnections = idleConnections,
         .dialDelayTurns = limits.dialDelayTurns,
         .dialDelay = limits.dialDelay});
  }

  ProxyTransportKind kind() const noexcept override { return ProxyTransportKind::beast; }

  Result<std::shared_ptr<ProxyExchange>> start(const OutgoingRequest& request, OutgoingBody body) override {
    if (!portInRange_) return Error("the port number is not between 0 and 65535");
    return std::make_shared<BeastExchange>(pool_, http1Request(request, body));
  }

 private:
  std::shared_ptr<httpclient::Http1Pool> pool_;
  bool portInRange_ = true;
};

}  // namespace

Http1Request http1Request(const OutgoingRequest& request, OutgoingBody body) {
  Http1Request out;
  // A body of known length is sized even when that length is 0, and then still sends
  // "Content-Length: 0"; one of unknown length is chunked.
  if (body.present) out.body = body.length ? Http1Request::Body::sized : Http1Request::Body::chunked;
  out.length = body.length.value_or(0);
  // A body known to be empty has nothing to hold back, so it does not wait for the go-ahead; one
  // of unknown length may.
  out.expectContinue = body.present && !(body.length && *body.length == 0) && asksToContinue(request.headers);
  // An answer to HEAD may announce a length, yet no body follows it.
  out.noAnswerBody = request.method == "HEAD";

  // Only a reservation, to spare regrowth. The 64 covers the fixed text, which comes to 50
  // characters with the chunked field; the 4 for each field is its ": " and line end.
  std::size_t size = request.method.size() + request.target.size() + request.host.size() + 64;
  for (const auto& field : request.headers) size += field.name.size() + field.value.size() + 4;
  std::string& head = out.head;
  head.reserve(size);
  head.append(request.method).append(" ").append(request.target).append(" HTTP/1.1\r\nHost: ");
  head.append(request.host).append("\r\n");
  if (out.body == Http1Request::Body::chunked) head.append("Transfer-Encoding: chunked\r\n");
  // Fields are copied without a filter, so the request's headers must not hold a Host,
  // Transfer-Encoding or Content-Length of their own, or the head would carry it twice. An empty
  // value is sent as "Name:", except for User-Agent, which is left out; a value of blanks alone
  // drops its field.
  for (const auto& field : request.headers) {
    if (field.value.empty()) {
      if (!http::equalsIgnoringCase(field.name, "User-Agent")) head.append(field.name).append(":\r\n");
    } else if (!blank(field.value)) {
      head.append(field.name).append(": ").append(field.value).append("\r\n");
    }
  }
  if (out.body == Http1Request::Body::sized) head.append("Content-Length: ").append(std::to_string(out.length)).append("\r\n");
  head.append("\r\n");
  return out;
}

std::unique_ptr<ProxyTransport> beastProxyTransport(asio::any_io_executor executor, const TargetUrl& target,
                                                    ProxyLimits limits, std::size_t idleConnections) {
  return std::make_unique<BeastTransport>(std::move(executor), target, limits, idleConnections);
}

}  // namespace quill::site
