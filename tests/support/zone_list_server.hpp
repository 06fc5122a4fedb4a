#pragma once

#include "base/asio.hpp"
#include "support/zone_test_authority.hpp"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quill::test {

// What the stand-in list server answers on one path.
struct ZoneListAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hang = false;  // read the request, then never answer
};

// One request as the server received it.
struct ZoneListRequest {
  std::string path;
  std::string head;  // request line and header fields as sent
  bool resumedSession = false;  // over TLS: the client resumed an earlier session
};

// A list server on loopback (port chosen by the system), over plain HTTP/1.1 or over HTTPS with the test
// authority's certificate. One request per connection; unknown paths get 404.
class ZoneListServer {
 public:
  explicit ZoneListServer(asio::any_io_executor executor, const ZoneTestAuthority* authority = nullptr);
  ~ZoneListServer();
  ZoneListServer(const ZoneListServer&) = delete;
  ZoneListServer& operator=(const ZoneListServer&) = delete;

  void answer(const std::string& path, ZoneListAnswer answer);
  std::string url(const std::string& path) const;
  const std::vector<ZoneListRequest>& requests() const;
  // Closes the listener and every open exchange, hanging ones included.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quill::test
