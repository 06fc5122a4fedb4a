// The HTTP/1.1 answer parser on arbitrary bytes, fed in pieces the way the client reads them (the first input
// byte picks the piece size and the size of the body pieces handed out): it never reads out of bounds, each
// body piece lies within the bytes it was given, and it consumes nothing while it waits for more.

#include "httpclient/http1_response_parser.hpp"

#include <boost/beast/http/error.hpp>

#include <cstdlib>
#include <optional>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quill::httpclient::Http1ResponseParser;
  if (size < 2) return 0;
  const std::size_t step = data[0] % 64 + 1;
  const std::size_t piece = data[1] % 16 + 1;
  const bool head = data[1] & 0x80;
  const std::uint8_t* input = data + 2;
  const std::size_t length = size - 2;

  std::optional<Http1ResponseParser> parser;
  parser.emplace(head, 4096);
  std::string buffer;
  std::size_t offset = 0;
  for (int messages = 0; messages < 64;) {
    if (!buffer.empty()) {
      boost::beast::error_code error;
      const quill::ByteView bytes(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size());
      const std::size_t used = parser->feed(bytes, piece, error);
      if (used > bytes.size()) std::abort();
      if (error == boost::beast::http::error::need_more) {
        if (used != 0) std::abort();
      } else if (error) {
        return 0;
      } else {
        const auto body = parser->body();
        if (!body.empty() && (body.size() > piece || body.data() < bytes.data() ||
                              body.data() + body.size() > bytes.data() + used)) {
          std::abort();
        }
        buffer.erase(0, used);
        if (parser->is_done()) {
          // An informational answer is followed by the next message, with a parser of its own.
          ++messages;
          parser.emplace(head, 4096);
        } else if (used == 0 && parser->is_header_done() && body.empty()) {
          std::abort();  // no progress with bytes at hand
        }
        continue;
      }
    }
    if (offset == length) {
      if (parser->got_some()) {
        boost::beast::error_code error;
        parser->put_eof(error);
      }
      return 0;
    }
    const std::size_t take = std::min(step, length - offset);
    buffer.append(reinterpret_cast<const char*>(input + offset), take);
    offset += take;
  }
  return 0;
}
