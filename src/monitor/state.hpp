#pragma once

#include "monitor/events.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quill::monitor {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// What one finished request adds to the totals and the chart.
struct VisitFigures {
  int status = 0;
  std::chrono::microseconds took{0};
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
};

// The program's state as the monitor shows it, made from events alone. It is read and fed on the
// io_context's thread only.
class State : public Events {
 public:
  enum class Phase { starting, fetching, waiting, serving };
  enum class SlotPhase { dialling, handshaking, admitting, live, backingOff, refused, pausing, stopped };

  struct Slot {
    std::string gateway;
    SlotPhase phase = SlotPhase::dialling;
    WallTime since{};
    std::optional<WallTime> until;  // the end of a back-off
    std::string lastError;          // the last connection error, which the console keeps quiet
    std::optional<WallTime> lastErrorAt;
    std::string refusal;
    std::uint64_t attempts = 0;
    std::uint64_t failures = 0;
  };

  struct Totals {
    std::uint64_t cycles = 0;
    std::array<std::uint64_t, 5> requests{};  // by status class, 1xx to 5xx
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    std::uint64_t drops = 0;
    std::uint64_t connectAttempts = 0;
    std::uint64_t connectFailures = 0;
    std::uint64_t refusals = 0;
    std::uint64_t listFetchesOk = 0;
    std::uint64_t listFetchesError = 0;
  };

  // The chart's span: one bucket per second.
  static constexpr std::size_t kChartSeconds = 300;

  explicit State(std::function<WallTime()> now = WallClock::now);

  void listFetching() override;
  void listFetched(const Result<zone::Zone>& fetched) override;
  void waiting(std::string_view line, WaitReason reason, Duration nextCheck) override;
  void cycleStarted(const zone::Zone& zone, int connections, Duration listInterval) override;
  void cycleEnded() override;
  void nextListCheck(Duration in) override;
  void slotDialling(std::size_t slot) override;
  void slotStep(std::size_t slot, ConnectStep step) override;
  void slotLive(std::size_t slot) override;
  void slotFailed(std::size_t slot, const Error& error, Duration backoff) override;
  void slotRefused(std::size_t slot, std::string_view reason) override;
  void slotEnded(std::size_t slot, bool dropped) override;
  http::HandlerPtr slotHandler(std::size_t, http::HandlerPtr site) override { return site; }

  void visited(const VisitFigures& figures);

  Phase phase() const noexcept { return phase_; }
  // The live count: connections being served.
  int live() const noexcept { return live_; }
  const std::vector<Slot>& slots() const noexcept { return slots_; }
  const Totals& totals() const noexcept { return totals_; }

  // /api/status.
  boost::json::object status() const;
  // /metrics, in Prometheus' text format.
  std::string metrics() const;

 private:
  struct Fetch {
    WallTime at{};
    bool ok = false;
    std::string version;  // a fingerprint of the list's gateways, keys and names
    std::size_t gateways = 0;
    std::string error;
  };
  struct Bucket {
    std::int64_t second = -1;  // seconds since the epoch this bucket counts for
    std::uint64_t requests = 0;
    std::uint64_t micros = 0;
  };

  Slot* slot(std::size_t index);
  WallTime later(Duration span) const;

  std::function<WallTime()> now_;
  Phase phase_ = Phase::starting;
  WallTime phaseSince_{};
  std::string waitingLine_;
  WaitReason waitingReason_ = WaitReason::listUnreadable;
  std::optional<WallTime> servingSince_;
  bool fetching_ = false;
  std::optional<Fetch> lastFetch_;
  std::optional<WallTime> nextFetch_;
  std::vector<Slot> slots_;
  int live_ = 0;
  Totals totals_;
  std::array<Bucket, kChartSeconds> chart_{};
};

std::string_view phaseName(State::Phase phase);
std::string_view slotPhaseName(State::SlotPhase phase);
std::string_view reasonName(WaitReason reason);
// Milliseconds since the epoch, as the page's script takes times.
std::int64_t epochMillis(WallTime time);

}  // namespace quill::monitor
