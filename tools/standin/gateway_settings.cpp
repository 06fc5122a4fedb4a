/*
 * Maps setting words to gateway enum values by exact, case-sensitive match; other text gives
 * nullopt, which leaves the wording of the error to the caller.
 */
#include "standin/gateway_settings.hpp"

namespace quill::standin {

std::optional<Fault> parseFault(std::string_view text) {
  if (text == "none") return Fault::none;
  if (text == "refuse") return Fault::refuse;
  if (text == "silent") return Fault::silent;
  if (text == "close-after-preamble") return Fault::closeAfterPreamble;
  if (text == "no-ping-ack") return Fault::noPingAck;
  return std::nullopt;
}

std::optional<ServeMode> parseServeMode(std::string_view text) {
  if (text == "h2") return ServeMode::h2;
  if (text == "pipe") return ServeMode::pipe;
  return std::nullopt;
}

}  // namespace quill::standin
