#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "app/live_count.hpp"
#include "app/say.hpp"
#include "base/asio.hpp"
#include "base/cancel_context.hpp"
#include "base/ed25519.hpp"
#include "base/error.hpp"
#include "http/handler.hpp"
#include "monitor/events.hpp"
#include "zone/zone.hpp"

namespace quill::app {

// The supervisor loop: polls the domain list, serves while it names this computer, returns once `context`
// is cancelled (Ctrl+C). It owns the site key from here on; every cycle borrows it. `events`, when not null,
// is told how the run goes (the monitor).
Task<> run(CancelContext::Ptr context, std::string domain, Ed25519Key siteKey, std::string keyText,
           http::HandlerPtr handler, std::filesystem::path settingsFolder, int connections,
           monitor::Events* events = nullptr);

// What the supervisor loop calls and how long it pauses; `run` wires the real ones, tests their stand-ins.
struct Supervision {
  // One fetch of the domain list. It is not tied to the run context: its own time-out bounds it.
  std::function<Task<Result<zone::Zone>>()> fetch;
  // One serving cycle with a list that names this computer; returns once the cycle has ended.
  std::function<Task<>(zone::Zone zone, LiveCount& liveCount)> serve;
  // Writes one status line and its line break.
  Say::Printer print;
  // Between two list checks while not serving.
  std::chrono::steady_clock::duration pause = std::chrono::seconds(30);
  // Told how the loop goes, while the monitor is on.
  monitor::Events* events = nullptr;
};

// The loop itself, for `domain` and this computer's `keyText`.
Task<> supervise(CancelContext::Ptr context, std::string domain, std::string keyText, Supervision supervision);

}  // namespace quill::app
