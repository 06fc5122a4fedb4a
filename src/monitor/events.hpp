#pragma once

#include "base/error.hpp"
#include "http/handler.hpp"
#include "zone/zone.hpp"

#include <chrono>
#include <cstddef>
#include <string_view>

namespace quill::monitor {

// The steps of one connection attempt after the dial: the Noise handshake, then the admission.
enum class ConnectStep { handshaking, admitting };

// Why the supervisor loop is not serving; each goes with its status line.
enum class WaitReason { notOnTheWeb, anotherKey, noGateway, listUnreadable };

// What the program tells the monitor as it goes. The app holds a pointer to one only while the monitor is
// on, so that with it off each of these costs a test of a null pointer at most, and none of them is on a
// request's path. Slots are numbered gateway by gateway: gateway g's slot c is g * connections + c.
class Events {
 public:
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Events() = default;

  // The domain list: a fetch begins, and how it ended.
  virtual void listFetching() = 0;
  virtual void listFetched(const Result<zone::Zone>& fetched) = 0;
  // The supervisor printed (or kept quiet about a repeat of) `line` and looks again in `nextCheck`.
  virtual void waiting(std::string_view line, WaitReason reason, Duration nextCheck) = 0;
  // A serving cycle with `connections` slots per gateway of `zone`; the watcher first looks in `listInterval`.
  virtual void cycleStarted(const zone::Zone& zone, int connections, Duration listInterval) = 0;
  virtual void cycleEnded() = 0;
  // The list watcher looks again in `in`.
  virtual void nextListCheck(Duration in) = 0;

  // One slot's connection: an attempt starts (and goes on to its steps), is admitted, fails (kept quiet on the console) and waits
  // `backoff`, is refused, or its serving ends (`dropped` unless the cycle was ending).
  virtual void slotDialling(std::size_t slot) = 0;
  virtual void slotStep(std::size_t slot, ConnectStep step) = 0;
  virtual void slotLive(std::size_t slot) = 0;
  virtual void slotFailed(std::size_t slot, const Error& error, Duration backoff) = 0;
  virtual void slotRefused(std::size_t slot, std::string_view reason) = 0;
  virtual void slotEnded(std::size_t slot, bool dropped) = 0;
  // The handler that slot's connection serves with: `site`, wrapped so that its visits are recorded.
  virtual http::HandlerPtr slotHandler(std::size_t slot, http::HandlerPtr site) = 0;
};

}  // namespace quill::monitor
