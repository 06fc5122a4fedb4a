#pragma once

#include "base/asio.hpp"

#include <string>

namespace quill {

// What a name lookup gave: `finished` is false when the caller stopped waiting before the answer came.
struct LookedUp {
  boost::system::error_code error;
  asio::ip::tcp::resolver::results_type results;
  bool finished = false;
};

// Looks `host` up for `service`. getaddrinfo cannot be interrupted, so the lookup reports through a signal the
// caller can stop waiting for (as the losing side of `||`); one that outlives its caller finishes on its own
// and is dropped.
Task<LookedUp> lookUp(asio::any_io_executor executor, std::string host, std::string service,
                      asio::ip::resolver_base::flags flags = {});

}  // namespace quill
