#pragma once

#include "base/bytes.hpp"
#include "http/headers.hpp"

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quill::httpclient {

// Beast's parser for one HTTP/1.1 answer message (an informational one or the final one), reporting into the
// program's own types: the fields into `http::Headers`, the body as views of the bytes handed to `feed`, so no
// body byte is copied on the way, and the trailers of a chunked body apart from the fields. A message needs a
// parser of its own.
//
// The header block is taken whole, and taken as curl takes it where Beast alone would refuse it: lines may end
// with a bare LF, the status line may lack the space before an empty reason, and field lines curl ignores
// (no colon, or a name that is not a token) are left out.
class Http1ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  // `noBody`: the answer to a HEAD request, whose fields describe a body that is not sent.
  Http1ResponseParser(bool noBody, std::uint32_t headerLimit);

  // Feeds bytes; the count consumed, or need_more (nothing consumed) until there is enough to go on. One call
  // takes the header block or one piece of the body: that piece is `body()` until the next call, at most
  // `pieceLimit` long, and refers to `bytes`.
  std::size_t feed(ByteView bytes, std::size_t pieceLimit, boost::beast::error_code& error);

  int status() const noexcept { return status_; }
  http::Headers& headers() noexcept { return headers_; }
  ByteView body() const noexcept { return body_; }
  http::Headers& trailers() noexcept { return trailers_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        boost::beast::error_code& error) override;
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& error) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, boost::beast::error_code&) override;
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  std::size_t take(boost::beast::string_view body);

  std::uint32_t headerLimit_;
  int status_ = 0;
  http::Headers headers_;
  http::Headers trailers_;
  bool inTrailers_ = false;  // the last chunk came: fields from here on are trailers
  bool waitingInBody_ = false;  // the last feed of the body wanted more
  ByteView body_;
  std::size_t pieceLimit_ = 0;
};

}  // namespace quill::httpclient
