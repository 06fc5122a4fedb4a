/*
 * Sorts system error codes into the few kinds callers branch on, and supplies the hook through
 * which Boost's result type throws.
 */
#include "base/error.hpp"

#include <boost/asio/error.hpp>

#include <stdexcept>

namespace quill {

Error Error::fromCode(const boost::system::error_code& code) {
  namespace error = boost::asio::error;
  // Codes not listed below stay generic, connection_refused included.
  ErrorKind kind = ErrorKind::generic;
  if (code == error::eof || code == error::connection_reset || code == error::broken_pipe ||
      code == error::bad_descriptor || code == error::not_connected) {
    kind = ErrorKind::closed;
  } else if (code == error::timed_out) {
    kind = ErrorKind::timeout;
  } else if (code == error::operation_aborted) {
    kind = ErrorKind::cancelled;
  }
  return Error(code.message(), kind);
}

// Boost finds this by argument-dependent lookup, so it has to stay in Error's namespace.
void throw_exception_from_error(const Error& error, const boost::source_location&) {
  throw std::runtime_error(error.message());
}

}  // namespace quill
