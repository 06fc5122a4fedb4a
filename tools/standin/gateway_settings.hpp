#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quill::standin {

// How a gateway treats new connections.
enum class Fault {
  none,
  refuse,              // REFUSE in place of the second answer
  silent,              // read the preamble, never answer
  closeAfterPreamble,  // read the preamble, close
  noPingAck,           // admit, then never acknowledge the program's PINGs
};

inline constexpr std::string_view kDefaultRefusal = "this computer isn't the domain's tunnel";

struct FaultSetting {
  Fault mode = Fault::none;
  std::string reason{kDefaultRefusal};
};

// What a gateway does with a connection it admitted.
enum class ServeMode {
  h2,    // act as the HTTP/2 client; visitors' requests go over it
  pipe,  // hold it unopened for the pipe port
};

std::optional<Fault> parseFault(std::string_view text);
std::optional<ServeMode> parseServeMode(std::string_view text);

}  // namespace quill::standin
