/*
 * Makes one HTTP/1.1 request to a port on loopback and parses the answer. httpRequest sends the
 * request, reads until the server closes and only then calls parseAnswer, which needs the whole
 * text. One deadline covers the waits in sending and receiving, and a failure at any of these
 * steps gives a default HttpAnswer.
 */
#include "support/e2e_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace quill::test {
namespace {

using Clock = std::chrono::steady_clock;

// The socket closes on every path out of the request.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

bool waitFor(int fd, short events, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd entry{fd, events, 0};
  // Errors and hangups also make poll return 1; the send or recv that follows then reports them.
  return ::poll(&entry, 1, static_cast<int>(left)) == 1;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The body of a chunked answer; whatever follows the last chunk (trailers) is ignored.
bool unchunk(std::string_view raw, std::string& body) {
  while (true) {
    const auto lineEnd = raw.find("\r\n");
    if (lineEnd == std::string_view::npos) return false;
    const std::string sizeText(raw.substr(0, lineEnd));
    char* end = nullptr;
    // In "5\r\nhello\r\n0\r\n\r\n" the 5 takes hello and skips 7 bytes, then 0 ends the body.
    // Parsing stops at the first non-hex character, so a chunk extension after ';' is ignored.
    const unsigned long size = std::strtoul(sizeText.c_str(), &end, 16);
    if (end == sizeText.c_str()) return false;
    raw.remove_prefix(lineEnd + 2);
    if (size == 0) return true;
    if (raw.size() < size + 2) return false;
    body.append(raw.substr(0, size));
    raw.remove_prefix(size + 2);
  }
}

HttpAnswer parseAnswer(std::string_view raw) {
  HttpAnswer answer;
  const auto headEnd = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.") || headEnd == std::string_view::npos || raw.size() < 12) return answer;
  const int status = std::atoi(std::string(raw.substr(9, 3)).c_str());
  // The head keeps its last line break, so a header on the last line matches the searches too;
  // lower case makes names match in any spelling.
  const std::string head = lowerCase(raw.substr(0, headEnd + 2));
  const std::string_view rest = raw.substr(headEnd + 4);
  if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    if (!unchunk(rest, answer.body)) return {};
  } else if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of the searched text, line break included; strtoul skips the space after
    // it.
    const auto length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    if (rest.size() < length) return {};
    answer.body = std::string(rest.substr(0, length));
  } else {
    answer.body = std::string(rest);
  }
  answer.status = status;
  return answer;
}

}  // namespace

HttpAnswer httpRequest(std::uint16_t port, std::string_view method, std::string_view target,
                       std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  Socket socket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};

  std::string request(method);
  request += ' ';
  request += target;
  // Connection: close is needed because the loop below reads until the server ends the stream.
  request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::string_view unsent = request;
  while (!unsent.empty()) {
    if (!waitFor(socket.fd(), POLLOUT, deadline)) return {};
    // Without MSG_NOSIGNAL a server that has closed could end the test process with SIGPIPE.
    const ssize_t n = ::send(socket.fd(), unsent.data(), unsent.size(), MSG_NOSIGNAL);
    if (n <= 0) return {};
    unsent.remove_prefix(static_cast<std::size_t>(n));
  }

  std::string raw;
  char buffer[4096];
  while (true) {
    if (!waitFor(socket.fd(), POLLIN, deadline)) return {};
    const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n < 0) return {};
    if (n == 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  return parseAnswer(raw);
}

std::string percentEncoded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // As a signed char, a byte such as 0xC3 would be negative, which isalnum must not get and %02X
    // would print as FFFFFFC3.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      // Three characters and the final zero: a space becomes %20.
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", byte);
      out += escape;
    }
  }
  return out;
}

}  // namespace quill::test
