#pragma once

#include "base/asio.hpp"
#include "base/cancel_context.hpp"
#include "base/ed25519.hpp"
#include "http/handler.hpp"

#include <filesystem>
#include <string>

namespace quill::app {

// The supervisor loop: polls the domain list, serves while it names this computer, returns once `context`
// is cancelled (Ctrl+C).
Task<> run(CancelContext::Ptr context, std::string domain, Ed25519Key siteKey, std::string keyText,
           http::HandlerPtr handler, std::filesystem::path settingsFolder, int connections);

}  // namespace quill::app
