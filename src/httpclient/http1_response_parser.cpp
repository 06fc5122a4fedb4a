#include "httpclient/http1_response_parser.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace quill::httpclient {
namespace {

// Every field name of every answer passes through here, so a table rather than a search.
constexpr auto kTokenCharacters = [] {
  std::array<bool, 256> table{};
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool isTokenCharacter(char c) { return kTokenCharacters[static_cast<unsigned char>(c)]; }

// "HTTP/1.1 200": a status code with nothing after it. Servers send it and curl takes it; Beast wants the
// space before a reason, even an empty one.
bool lacksSpaceBeforeReason(std::string_view line) {
  if (line.size() != 12 || !line.starts_with("HTTP/") || line[8] != ' ') return false;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  return true;
}

// A field line as Beast takes it: a token, then a colon.
bool fieldLineBeastTakes(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isTokenCharacter(line[i])) return false;
  }
  return true;
}

bool continuation(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

struct HeaderBlock {
  std::size_t length = 0;  // up to and with the empty line; 0 while that has not come
  bool asBeastTakesIt = true;
};

// The header block at the start of `text`, and whether it needs tidying before Beast takes it.
HeaderBlock findHeaderBlock(std::string_view text) {
  HeaderBlock block;
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) return {0, block.asBeastTakesIt};
    const bool crlf = end > start && text[end - 1] == '\r';
    const std::string_view line = text.substr(start, end - start - (crlf ? 1 : 0));
    if (!crlf) block.asBeastTakesIt = false;
    if (first) {
      if (lacksSpaceBeforeReason(line)) block.asBeastTakesIt = false;
    } else if (line.empty()) {
      block.length = end + 1;
      return block;
    } else if (!continuation(line) && !fieldLineBeastTakes(line)) {
      block.asBeastTakesIt = false;
    }
    start = end + 1;
  }
}

// The header block rewritten in the form Beast takes, keeping what curl would make of it; nothing for a field
// line without a colon, which curl refuses.
std::optional<std::string> tidied(std::string_view block) {
  std::string out;
  out.reserve(block.size() + 16);
  std::size_t start = 0;
  for (bool first = true; start < block.size(); first = false) {
    const auto end = block.find('\n', start);
    std::string_view line = block.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    if (first) {
      out.append(line);
      if (lacksSpaceBeforeReason(line)) out.append(" ");
    } else if (!line.empty() && !continuation(line) && !fieldLineBeastTakes(line)) {
      if (line.find(':') == std::string_view::npos) return std::nullopt;
      continue;  // a name that is no token: curl does not take it for a field either
    } else {
      out.append(line);
    }
    out.append("\r\n");
  }
  return out;
}

}  // namespace

Http1ResponseParser::Http1ResponseParser(bool noBody, std::uint32_t headerLimit) : headerLimit_(headerLimit) {
  header_limit(headerLimit);
  body_limit(boost::none);  // an answer is passed on, never held: any length goes
  if (noBody) skip(true);
}

std::size_t Http1ResponseParser::feed(ByteView bytes, std::size_t pieceLimit, boost::beast::error_code& error) {
  body_ = {};
  pieceLimit_ = pieceLimit;
  const std::string_view text = asText(bytes);
  if (is_header_done()) {
    // Once Beast has seen the last chunk it wants at least its 5 bytes again ("0\r\n\r\n") before it looks
    // for the end of the trailers, and asserts so; every message still has that many to come.
    if (waitingInBody_ && text.size() < 5) {
      error = boost::beast::http::error::need_more;
      return 0;
    }
    const std::size_t used = put(boost::asio::const_buffer(text.data(), text.size()), error);
    waitingInBody_ = error == boost::beast::http::error::need_more;
    return used;
  }

  // Whole, so that Beast parses it in one go (it would take a partial one in part) and so that it can be tidied.
  const auto block = findHeaderBlock(text.substr(0, std::min<std::size_t>(text.size(), headerLimit_)));
  if (block.length == 0) {
    error = text.size() >= headerLimit_ ? boost::beast::http::error::header_limit : boost::beast::http::error::need_more;
    return 0;
  }
  if (block.asBeastTakesIt) return put(boost::asio::const_buffer(text.data(), block.length), error);
  const auto tidy = tidied(text.substr(0, block.length));
  if (!tidy) {
    error = boost::beast::http::error::bad_field;
    return 0;
  }
  put(boost::asio::const_buffer(tidy->data(), tidy->size()), error);
  return error ? 0 : block.length;
}

void Http1ResponseParser::on_response_impl(int code, boost::beast::string_view, int, boost::beast::error_code&) {
  status_ = code;
  // Room for a typical answer's fields at once, rather than growing one at a time.
  headers_.reserve(8);
}

void Http1ResponseParser::on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                                        boost::beast::string_view value, boost::beast::error_code&) {
  (inTrailers_ ? trailers_ : headers_).add(name, value);
}

std::size_t Http1ResponseParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code&) {
  return take(body);
}

void Http1ResponseParser::on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                                               boost::beast::error_code&) {
  if (size == 0) inTrailers_ = true;
}

std::size_t Http1ResponseParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                                    boost::beast::error_code&) {
  return take(body);
}

std::size_t Http1ResponseParser::take(boost::beast::string_view body) {
  const std::size_t count = std::min(body.size(), pieceLimit_);
  body_ = ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), count);
  return count;
}

}  // namespace quill::httpclient
