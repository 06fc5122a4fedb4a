#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <utility>

namespace quill {

// What a caller may need to tell apart; most errors are just `generic` and carry their message.
enum class ErrorKind {
  generic,
  refused,    // a gateway refused this computer; the message is the gateway's reason
  timeout,    // a time limit of our own struck
  closed,     // the peer or our own side closed the stream
  cancelled,  // a cancellation context ended the wait
  unsent,     // an answer's header block could not be sent: nothing of it went out, and another may take its place
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::generic)
      : message_(std::move(message)), kind_(kind) {}

  // An error of the operating system or Asio, keeping its text; end of stream and time-outs get their kinds.
  static Error fromCode(const boost::system::error_code& code);

  const std::string& message() const noexcept { return message_; }
  ErrorKind kind() const noexcept { return kind_; }
  bool is(ErrorKind kind) const noexcept { return kind_ == kind; }

  // The same error with context in front of its message; the kind survives, so a wrapped refusal is still one.
  Error wrapped(const std::string& context) const { return Error(context + ": " + message_, kind_); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::generic;
};

template <class T>
using Result = boost::system::result<T, Error>;

// Called by Result<T>::value() on an error; the project itself tests results instead.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& where);

}  // namespace quill
