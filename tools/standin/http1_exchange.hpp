#pragma once

#include "base/asio.hpp"
#include "base/cancel_context.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <optional>
#include <string>

namespace quill::standin {

using Http1Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// One HTTP/1.1 request of a visitor's connection and its answer, as the handler seam sees them. The body is read
// from the socket as the handler asks for it; the answer goes out with Content-Length when the handler declared
// one and chunked otherwise (close-delimited for an HTTP/1.0 visitor). Writes go out one at a time, in order.
class Http1Exchange final : public http::Request, public http::ResponseWriter {
 public:
  // `parser` has read the request's header; it and `buffer` stay with the connection.
  static Result<std::unique_ptr<Http1Exchange>> create(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                                       Http1Parser& parser, std::string remoteAddress);

  // http::Request
  Task<Result<std::size_t>> readBody(std::span<std::uint8_t> into) override;
  const CancelContext::Ptr& cancellation() const override { return cancellation_; }

  // http::ResponseWriter
  http::Headers& header() override { return header_; }
  void writeHeader(int status) override;
  Task<Result<void>> write(ByteView bytes) override;
  Task<Result<void>> flush() override;
  http::Headers& trailers() override { return trailers_; }
  void abort() override;

  // The handler has returned: ends the answer (status 200 and an empty body if it wrote nothing).
  Task<Result<void>> finish();
  // Whether the connection can carry another request: the answer ended cleanly, the request's body was read
  // whole, and neither side asked to close.
  bool reusable() const;

 private:
  Http1Exchange(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, Http1Parser& parser);

  enum class Framing { none, length, chunked, untilClose };

  bool bodyDone() const;
  void setFinalStatus(int status);
  void queueHead();
  Task<Result<void>> sendQueued();
  Task<> sendQueuedInBackground();
  void fail();

  asio::ip::tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  Http1Parser& parser_;
  CancelContext::Ptr cancellation_;
  bool http10_ = false;
  bool expectsContinue_ = false;
  bool continueSent_ = false;

  http::Headers header_;
  http::Headers trailers_;
  int status_ = 0;
  http::Headers finalFields_;  // taken when the final status is written
  bool headQueued_ = false;
  Framing framing_ = Framing::none;
  std::uint64_t declared_ = 0;  // with Framing::length
  std::uint64_t written_ = 0;
  bool closeAfter_ = false;

  std::string queued_;  // bytes for the socket, in order
  bool sending_ = false;
  bool backgroundSend_ = false;
  asio::steady_timer sendDone_;  // never expires; cancelled to wake every task waiting for a send to end
  bool failed_ = false;
  bool aborted_ = false;
};

}  // namespace quill::standin
