#pragma once

#include "base/asio.hpp"
#include "base/byte_stream.hpp"
#include "base/cancel_context.hpp"
#include "base/ed25519.hpp"
#include "base/error.hpp"
#include "http/handler.hpp"
#include "monitor/events.hpp"
#include "zone/fetch_zone.hpp"
#include "zone/zone.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quill::app {

using namespace std::chrono_literals;

// The time spans of a serving cycle; tests shorten them.
struct CycleTimings {
  std::chrono::nanoseconds listInterval = 600s;             // between the list watcher's checks
  std::chrono::steady_clock::duration firstBackoff = 1s;    // after a failed connect, doubled per failure
  std::chrono::steady_clock::duration maxBackoff = 60s;
  std::chrono::steady_clock::duration afterServing = 1s;    // pause before reconnecting once serving ended
};

// What a serving cycle calls out to. The callers keep every argument alive until the task completes.
struct CycleDeps {
  // Opens and admits one tunnel connection (`connect`), telling `steps` (which may be empty) as it goes.
  std::function<Task<Result<std::unique_ptr<ByteStream>>>(const zone::Zone& zone, const std::string& gateway,
                                                          const std::string& domain, const Ed25519Key& siteKey,
                                                          const std::function<void(monitor::ConnectStep)>& steps)>
      connect;
  // Fetches the signed domain list.
  std::function<Task<Result<zone::Zone>>(const std::filesystem::path& settingsFolder)> fetchZone;
  // Runs the HTTP/2 server on an admitted connection until it ends; closes the stream before returning.
  std::function<Task<>(ByteStream& stream, http::HandlerPtr handler)> serveHttp2;
  // Sleeps for the span or until the context is cancelled (`wait`); tests record the spans.
  std::function<Task<>(const CancelContext::Ptr& context, std::chrono::steady_clock::duration span)> pause;
  CycleTimings timings;
  // Told how the cycle goes, while the monitor is on; null otherwise.
  monitor::Events* events = nullptr;
};

// The real collaborators: admission over QWIN, the signed list with `zoneSettings`, the HTTP/2 server with its
// specified limits, `wait`, and the list interval from QIL_TUNNEL_LIST_SECONDS.
CycleDeps realCycleDeps(zone::ZoneSettings zoneSettings = zone::ZoneSettings::fromEnvironment());

}  // namespace quill::app
