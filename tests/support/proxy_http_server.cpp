/*
 * Plays an HTTP/1.1 server whose answers come from a test's script. The accept loop gives each
 * connection a coroutine that collects bytes up to the blank line, records the parsed head in the
 * shared state and runs the script on a ServerExchange. Through it the script reads the body,
 * sends the answer and may ask for the connection to be closed; otherwise the next request is
 * awaited on the same connection. A script should read the whole body, since the next head is
 * expected right after it.
 */
#include "support/proxy_http_server.hpp"

#include "base/spawn.hpp"
#include "support/accept_next.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace quill::test {
namespace {

using asio::ip::tcp;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

void parseHead(std::string_view head, ReceivedRequest& request) {
  // Cuts one line off the front of `head` without its CRLF. The last line has no CRLF and leaves
  // `head` empty, which ends the loop below.
  auto next = [&head]() {
    const auto end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
    return line;
  };
  std::string_view first = next();
  // The target lies between the first and the last space. In "GET /x HTTP/1.1" these are at 3 and
  // 6, so the target is the 2 characters from 4, "/x", and the version starts at 7.
  const auto a = first.find(' ');
  const auto b = first.rfind(' ');
  request.method = std::string(first.substr(0, a));
  request.target = std::string(first.substr(a + 1, b - a - 1));
  request.version = std::string(first.substr(b + 1));
  while (!head.empty()) {
    std::string_view line = next();
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headerNames.emplace_back(line.substr(0, colon));
    request.headers.add(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
  }
}

// The script and the state are taken by value, so the coroutine holds its own copies while it is
// suspended.
Task<> serveConnection(tcp::socket socket, ServerScript script, std::shared_ptr<ProxyHttpServer::State> state,
                       int connection) {
  socket.set_option(tcp::no_delay(true));
  std::string buffered;
  std::array<char, 16 * 1024> piece;
  for (int onConnection = 1;; ++onConnection) {
    std::size_t end;
    // Looks in the buffer before reading, because the next request may have arrived together with
    // the last one.
    while ((end = buffered.find("\r\n\r\n")) == std::string::npos) {
      auto [error, count] = co_await socket.async_read_some(asio::buffer(piece), useTask);
      if (error) {
        // Counts only a clean end between requests; a reset or an end in the middle of a head is
        // not counted.
        if (error == asio::error::eof && buffered.empty()) ++state->closedByClient;
        co_return;
      }
      buffered.append(piece.data(), count);
    }
    auto request = std::make_shared<ReceivedRequest>();
    request->connection = connection;
    request->onConnection = onConnection;
    request->arrived = std::chrono::steady_clock::now();
    parseHead(std::string_view(buffered).substr(0, end), *request);
    // Drops the head and its 4 bytes of CRLF CRLF, leaving any body bytes at the front. It must
    // follow parseHead, whose view points into this buffer.
    buffered.erase(0, end + 4);
    // Recorded before the script runs, so a test can see a request that is still unanswered; the
    // body is filled in later on the same object.
    state->requests.push_back(request);
    ServerExchange exchange(socket, buffered, *request);
    co_await script(exchange);
    // `stopped` is looked at only once the script has returned, so an answer in progress is
    // finished first.
    if (exchange.closing() || state->stopped) {
      // The script may have closed the socket already, so errors are ignored.
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      co_return;
    }
  }
}

Task<> acceptLoop(ServerScript script, std::shared_ptr<ProxyHttpServer::State> state) {
  for (;;) {
    auto socket = co_await acceptNext(state->acceptor);
    if (!socket) co_return;
    ++state->connections;
    spawnLogged(state->acceptor.get_executor(), serveConnection(std::move(*socket), script, state, state->connections),
                "test server connection");
  }
}

}  // namespace

ProxyHttpServer::ProxyHttpServer(asio::any_io_executor executor, ServerScript script)
    : state_(std::make_shared<State>(executor)) {
  const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(where.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(where);
  // Once listening, the system queues connections, so clients can connect before the accept loop
  // first runs.
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  spawnLogged(executor, acceptLoop(std::move(script), state_), "test server");
}

ProxyHttpServer::~ProxyHttpServer() { stop(); }

void ProxyHttpServer::stop() {
  state_->stopped = true;
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

Task<bool> ServerExchange::fill() {
  std::array<char, 64 * 1024> piece;
  auto [error, count] = co_await socket_.async_read_some(asio::buffer(piece), useTask);
  if (error) co_return false;
  buffered_.append(piece.data(), count);
  co_return true;
}

// Counts the whole body in bodyLength but stores only its first `keep` bytes. With keep 10 and two
// pieces of 8, the body gets 8 and then 2 bytes, while bodyLength reaches 16.
Task<bool> ServerExchange::readExactly(std::size_t count, std::size_t keep) {
  while (count > 0) {
    if (buffered_.empty() && !co_await fill()) co_return false;
    const std::size_t take = std::min(count, buffered_.size());
    if (request_.body.size() < keep) {
      request_.body.append(buffered_, 0, std::min(take, keep - request_.body.size()));
    }
    request_.bodyLength += take;
    buffered_.erase(0, take);
    count -= take;
  }
  co_return true;
}

Task<std::string> ServerExchange::readLine() {
  std::size_t end;
  while ((end = buffered_.find("\r\n")) == std::string::npos) {
    // "\x01" stands for a lost connection, because an empty string is a valid line: it ends the
    // trailers.
    if (!co_await fill()) co_return std::string("\x01");
  }
  std::string line = buffered_.substr(0, end);
  buffered_.erase(0, end + 2);
  co_return line;
}

// Content-Length goes before Transfer-Encoding; with neither, there is no body and the result is
// true at once. `pace`, if given, is awaited before each step or chunk, which lets a script read
// slowly.
Task<bool> ServerExchange::readBody(std::size_t keep, std::function<Task<>()> pace) {
  if (auto length = request_.headers.get("Content-Length")) {
    std::uint64_t remaining = std::stoull(std::string(*length));
    while (remaining > 0) {
      if (pace) co_await pace();
      // Steps of at most 64 KiB give `pace` its turns: 150000 bytes are read as 65536, 65536 and
      // 18928.
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 64 * 1024));
      if (!co_await readExactly(step, keep)) co_return false;
      remaining -= step;
    }
    co_return true;
  }
  auto coding = request_.headers.get("Transfer-Encoding");
  if (!coding || *coding != "chunked") co_return true;
  for (;;) {
    if (pace) co_await pace();
    std::string line = co_await readLine();
    if (line == "\x01") co_return false;
    // The size is hexadecimal and anything from ";" on is dropped: "1a;x=1" announces 26 bytes.
    const std::size_t size = std::stoull(line.substr(0, line.find(';')), nullptr, 16);
    if (size == 0) break;
    if (!co_await readExactly(size, keep)) co_return false;
    // The chunk's data must be followed directly by CRLF, which reads as an empty line; other
    // bytes or a lost connection fail the body.
    if (co_await readLine() != "") co_return false;
  }
  // After the chunk of size 0 come the trailers, up to an empty line.
  for (;;) {
    std::string line = co_await readLine();
    if (line == "\x01") co_return false;
    if (line.empty()) co_return true;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    request_.trailers.add(line.substr(0, colon), std::string(trimmed(std::string_view(line).substr(colon + 1))));
  }
}

// async_write finishes when all bytes are written or an error occurs, so true means that none were
// left over.
Task<bool> ServerExchange::send(std::string_view bytes) {
  auto [error, count] = co_await asio::async_write(socket_, asio::buffer(bytes), useTask);
  co_return !error;
}

Task<bool> ServerExchange::sendPattern(std::uint64_t length, std::size_t piece) {
  // The 26 extra bytes let a full piece start at any offset from 0 to 25. With pieces of 100, the
  // second starts at 100 % 26 = 22 and ends at 122, within the 126 bytes. `piece` must be above 0,
  // or the loop would not advance.
  const std::string pattern = patternText(piece + 26);
  std::uint64_t offset = 0;
  while (offset < length) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(piece, length - offset));
    if (!co_await send(std::string_view(pattern).substr(offset % 26, step))) co_return false;
    offset += step;
  }
  co_return true;
}

std::string patternText(std::size_t length) {
  std::string text(length, 0);
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>(patternByte(i));
  return text;
}

bool matchesPattern(std::uint64_t offset, ByteView bytes) {
  // Built once and reused. `offset` is the place of the first byte in the whole stream, so a body
  // can be checked piece by piece: at offset 30 the comparison starts at pattern index 4.
  static const std::string pattern = patternText(64 * 1024 + 26);
  while (!bytes.empty()) {
    const std::size_t step = std::min<std::size_t>(bytes.size(), 64 * 1024);
    if (std::memcmp(bytes.data(), pattern.data() + offset % 26, step) != 0) return false;
    bytes = bytes.subspan(step);
    offset += step;
  }
  return true;
}

void ServerExchange::close(bool now) {
  // Without `now` this only sets the flag, and serveConnection closes the socket after the script
  // returns; with it the connection ends at once, even in the middle of an answer.
  closing_ = true;
  if (now) {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
}

}  // namespace quill::test
