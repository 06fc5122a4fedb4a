/*
 * Carries one visitor request and its answer over a plain HTTP/1.1 socket. create fills the
 * request from the parsed head, readBody pulls the body through the parser, and write, flush and
 * finish append the answer to queued_, which sendQueued empties into the socket. The final status
 * is fixed first and its head queued next, so the framing is settled before the first body byte.
 * finish must be awaited before reusable is asked or the object destroyed. A socket error sets
 * failed_ and abort sets aborted_; either cancels the context and makes later reads and writes
 * return an error.
 */
#include "standin/http1_exchange.hpp"

#include "base/spawn.hpp"
#include "http2/request_target.hpp"

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <charconv>

namespace quill::standin {
namespace beast = boost::beast;

namespace {

// Fields that describe one HTTP/1.1 connection; the visitor port frames the answer itself.
constexpr std::array<std::string_view, 5> kConnectionFields = {"connection", "keep-alive", "proxy-connection",
                                                               "transfer-encoding", "upgrade"};

bool isConnectionField(std::string_view name) {
  for (auto field : kConnectionFields) {
    if (http::equalsIgnoringCase(name, field)) return true;
  }
  return false;
}

std::string statusLine(int status) {
  std::string_view reason = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  // Beast's table predates 103; a code it does not know goes out with an empty reason, which is allowed.
  if (status == 103) reason = "Early Hints";
  if (reason == "<unknown-status>") reason = "";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

void appendFields(std::string& out, const http::Headers& fields) {
  for (const auto& field : fields) {
    if (isConnectionField(field.name)) continue;
    out += field.name;
    out += ": ";
    out += field.value;
    out += "\r\n";
  }
}

std::optional<std::uint64_t> declaredLength(const http::Headers& fields) {
  auto text = fields.get("content-length");
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // A value such as "12abc" counts as no length at all, so queueHead picks another framing.
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

Error connectionBroke() { return Error("the visitor's connection broke", ErrorKind::closed); }

}  // namespace

Http1Exchange::Http1Exchange(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, Http1Parser& parser)
    : socket_(socket),
      buffer_(buffer),
      parser_(parser),
      cancellation_(CancelContext::root(socket.get_executor())),
      sendDone_(socket.get_executor(), asio::steady_timer::time_point::max()) {}

Result<std::unique_ptr<Http1Exchange>> Http1Exchange::create(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                                             Http1Parser& parser, std::string remoteAddress) {
  std::unique_ptr<Http1Exchange> exchange(new Http1Exchange(socket, buffer, parser));
  const auto& head = parser.get();
  auto parsed = http2::parseRequestTarget(std::string_view(head.target()), http2::targetOf(*exchange));
  if (!parsed) return parsed.error();
  exchange->method = std::string(head.method_string());
  exchange->scheme = "http";
  exchange->remoteAddress = std::move(remoteAddress);
  for (const auto& field : head) exchange->headers.add(field.name_string(), field.value());
  if (auto host = exchange->headers.get("host")) exchange->authority.assign(*host);
  // A chunked body has no length known ahead, so contentLength keeps its initial value then.
  if (auto length = parser.content_length()) {
    exchange->contentLength = *length;
  } else if (!parser.chunked()) {
    // An HTTP/1.1 request with neither a length nor chunks has no body.
    exchange->contentLength = 0;
  }
  exchange->http10_ = head.version() < 11;
  auto expect = exchange->headers.get("expect");
  // HTTP/1.0 has no interim answers, so an Expect from such a visitor is ignored.
  exchange->expectsContinue_ = !exchange->http10_ && expect && http::equalsIgnoringCase(*expect, "100-continue");
  return exchange;
}

bool Http1Exchange::bodyDone() const { return parser_.is_done(); }

Task<Result<std::size_t>> Http1Exchange::readBody(std::span<std::uint8_t> into) {
  if (failed_ || aborted_) co_return connectionBroke();
  if (into.empty() || bodyDone()) co_return std::size_t{0};
  // The visitor waits for leave to send its body; asking for the body is that leave, unless the answer is out.
  if (expectsContinue_ && !continueSent_ && !headQueued_) {
    // Set before the send suspends, so that a writeHeader(100) in the meantime does not queue a
    // second one.
    continueSent_ = true;
    queued_ += "HTTP/1.1 100 Continue\r\n\r\n";
    // Named before it is tested: g++ 12 miscompiles co_await inside conditions.
    auto sent = co_await sendQueued();
    if (!sent) co_return sent.error();
  }
  for (;;) {
    auto& body = parser_.get().body();
    // The parser writes straight into the caller's span and lowers body.size by what it stored;
    // the difference is the count received.
    body.data = into.data();
    body.size = into.size();
    body.more = true;
    auto [error, ignored] = co_await beast::http::async_read_some(socket_, buffer_, parser_, useTask);
    std::size_t received = into.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    // The parser reports a full span as need_buffer, which here is a successful read.
    if (error == beast::http::error::need_buffer) error = {};
    if (error) {
      // A read cut off halfway leaves the parser where nobody can go on from: the connection is done for.
      fail();
      co_return Error::fromCode(error);
    }
    if (received > 0) co_return received;
    // A read may bring only framing, such as a chunk's size line. Returning 0 then would look like
    // the end of the body, so the loop reads on.
    if (bodyDone()) co_return std::size_t{0};
  }
}

void Http1Exchange::writeHeader(int status) {
  if (failed_ || aborted_ || status_ != 0) return;
  // 101 would hand the connection to another protocol, which this exchange cannot do, and a status
  // line needs three digits.
  if (status == 101 || status < 100 || status > 999) status = 500;
  if (status >= 200) {
    setFinalStatus(status);
    return;
  }
  // HTTP/1.0 knows no interim answers, and one "100 Continue" is all a visitor expects.
  if (http10_ || (status == 100 && continueSent_)) return;
  if (status == 100) continueSent_ = true;
  queued_ += statusLine(status);
  appendFields(queued_, header_);
  queued_ += "\r\n";
  // This function cannot wait, so a separate task sends the bytes. One already running takes new
  // bytes along, because sendQueued loops until queued_ is empty.
  if (!backgroundSend_) {
    backgroundSend_ = true;
    spawnLogged(socket_.get_executor(), sendQueuedInBackground(), "visitor interim answer");
  }
}

void Http1Exchange::setFinalStatus(int status) {
  status_ = status;
  // The copy freezes the fields: changes to header() after the final status do not reach the
  // answer. A nonzero status_ also makes later writeHeader calls do nothing.
  finalFields_ = header_;
}

void Http1Exchange::queueHead() {
  headQueued_ = true;
  // These answers end at their head whatever Content-Length says, so a declared length is sent but
  // not counted against written_.
  const bool bodyless = method == "HEAD" || status_ == 204 || status_ == 304;
  if (bodyless) {
    framing_ = Framing::none;
  } else if (auto length = declaredLength(finalFields_)) {
    framing_ = Framing::length;
    declared_ = *length;
  } else if (http10_) {
    framing_ = Framing::untilClose;
  } else {
    framing_ = Framing::chunked;
    // An unreadable Content-Length also ends up here, and it must not go out next to
    // Transfer-Encoding.
    finalFields_.remove("content-length");
  }
  closeAfter_ = framing_ == Framing::untilClose || !parser_.keep_alive();
  queued_ += statusLine(status_);
  appendFields(queued_, finalFields_);
  if (framing_ == Framing::chunked) queued_ += "Transfer-Encoding: chunked\r\n";
  if (closeAfter_) queued_ += "Connection: close\r\n";
  queued_ += "\r\n";
}

Task<Result<void>> Http1Exchange::write(ByteView bytes) {
  if (failed_ || aborted_) co_return connectionBroke();
  if (status_ == 0) setFinalStatus(200);
  if (!headQueued_) queueHead();
  // An empty chunk would be "0", which ends a chunked body, so an empty write only sends what is
  // queued.
  if (bytes.empty()) co_return co_await sendQueued();
  // A HEAD answer carries the headers of the GET answer and no body; the bytes are dropped.
  if (method == "HEAD") co_return co_await sendQueued();
  if (framing_ == Framing::none) co_return Error("http: request method or response status code does not allow body");
  // With 10 declared and 8 written, a piece of 3 is refused whole, since 11 exceeds 10; none of it
  // is queued.
  if (framing_ == Framing::length && written_ + bytes.size() > declared_) {
    co_return Error("standin: the answer is longer than its Content-Length");
  }
  written_ += bytes.size();
  if (framing_ == Framing::chunked) {
    // Chunk sizes are hexadecimal: 26 bytes go out as "1a". A 64-bit size needs at most 16 digits.
    std::array<char, 20> size{};
    auto [end, error] = std::to_chars(size.data(), size.data() + size.size(), bytes.size(), 16);
    queued_.append(size.data(), end);
    queued_ += "\r\n";
    queued_ += asText(bytes);
    queued_ += "\r\n";
  } else {
    queued_ += asText(bytes);
  }
  co_return co_await sendQueued();
}

Task<Result<void>> Http1Exchange::flush() {
  if (failed_ || aborted_) co_return connectionBroke();
  if (status_ == 0) setFinalStatus(200);
  if (!headQueued_) queueHead();
  co_return co_await sendQueued();
}

void Http1Exchange::abort() {
  if (aborted_) return;
  aborted_ = true;
  // The visitor must see the answer cut off, not a short answer that looks whole.
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  cancellation_->cancel();
}

Task<Result<void>> Http1Exchange::finish() {
  Result<void> sent;
  if (!failed_ && !aborted_) {
    if (status_ == 0) setFinalStatus(200);
    if (!headQueued_) {
      // Nothing was written: say the body is empty rather than send an empty chunked body.
      if (!finalFields_.has("content-length") && method != "HEAD" && status_ != 204 && status_ != 304) {
        finalFields_.set("Content-Length", "0");
      }
      queueHead();
    }
    // The zero chunk marks the end, and trailers can only follow it; with the other framings they
    // are not sent.
    if (framing_ == Framing::chunked) {
      queued_ += "0\r\n";
      appendFields(queued_, trailers_);
      queued_ += "\r\n";
    }
    sent = co_await sendQueued();
  }
  while (backgroundSend_) co_await sendDone_.async_wait(useTask);
  // The wait above comes first even after a failure, because the background task still uses this
  // object's members until it clears backgroundSend_.
  if (failed_ || aborted_) co_return connectionBroke();
  co_return sent;
}

bool Http1Exchange::reusable() const {
  // Unread body bytes would be taken for the start of the next request.
  if (failed_ || aborted_ || closeAfter_ || !bodyDone()) return false;
  // With 10 declared and 8 written the visitor still waits for 2 bytes and would take them from
  // the next answer.
  return framing_ != Framing::length || written_ == declared_;
}

// One task writes at a time. Whoever waited checks sending_ again on waking, since another woken
// task may have started first; it may then find its bytes already sent and the queue empty.
Task<Result<void>> Http1Exchange::sendQueued() {
  while (sending_) co_await sendDone_.async_wait(useTask);
  if (failed_) co_return connectionBroke();
  sending_ = true;
  while (!queued_.empty() && !failed_) {
    std::string out;
    // The bytes being written move to a local string, so others can append to queued_ during the
    // write without moving them; the loop then sends the additions in order.
    out.swap(queued_);
    auto [error, n] = co_await asio::async_write(socket_, asio::buffer(out), useTask);
    if (error) fail();
  }
  sending_ = false;
  sendDone_.cancel();
  if (failed_) co_return connectionBroke();
  co_return Result<void>{};
}

Task<> Http1Exchange::sendQueuedInBackground() {
  co_await sendQueued();
  backgroundSend_ = false;
  // sendQueued has already woken the waiters once, but finish waits for backgroundSend_, which is
  // cleared only now.
  sendDone_.cancel();
}

// Cancelling the context lets work that watches cancellation() stop early; the socket itself is
// left to its owner.
void Http1Exchange::fail() {
  failed_ = true;
  cancellation_->cancel();
}

}  // namespace quill::standin
