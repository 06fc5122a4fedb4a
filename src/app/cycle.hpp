#pragma once

#include "app/cycle_deps.hpp"
#include "app/live_count.hpp"
#include "base/cancel_context.hpp"
#include "base/ed25519.hpp"
#include "http/handler.hpp"
#include "zone/zone.hpp"

#include <filesystem>
#include <string>

namespace quill::app {

// What every task of one serving cycle shares: the cycle context (any task may cancel it), and read-only
// data: the zone the cycle started with, this computer's identity, the site handler and the collaborators.
// `liveCount` belongs to the run and outlives the cycle.
struct Cycle {
  CancelContext::Ptr context;
  zone::Zone zone;
  std::string domain;
  const Ed25519Key& siteKey;  // borrowed from the run, which outlives every cycle
  std::string keyText;
  http::HandlerPtr handler;
  std::filesystem::path settingsFolder;
  LiveCount& liveCount;
  CycleDeps deps;
};

}  // namespace quill::app
