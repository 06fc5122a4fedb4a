/*
 * Keeps a running picture of the tunnel from the events it is fed, and renders that picture as
 * JSON for status() and as Prometheus text for metrics(). The event methods move the phase, the
 * slots and the planned list check, while the totals only ever count up. Each cycle begins with
 * cycleStarted, which lays out the slots that the slot events then address by index, and
 * cycleEnded closes it. Finished requests arrive apart from this through visited(), which feeds
 * the totals and a ring of one-second buckets. Time comes from the injected clock, so a test can
 * set it.
 */
#include "monitor/state.hpp"

#include <boost/json/array.hpp>

#include <cstdio>

namespace quill::monitor {
namespace {

// FNV-1a over the parts of the list that matter to a cycle and the names: the same list gives the same text.
class Fingerprint {
 public:
  void add(std::string_view text) {
    for (unsigned char c : text) mix(c);
    mix(0xff);  // a separator no text holds, so that ["ab"] and ["a", "b"] differ
  }
  // Sixteen zero-padded digits and the closing NUL fill the 17 bytes exactly, so the text has the
  // same length for every hash.
  std::string hex() const {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash_));
    return text;
  }

 private:
  // FNV-1a takes the byte in before it multiplies; swapping the two steps gives another hash. The
  // product wraps modulo 2^64, which unsigned arithmetic guarantees.
  void mix(unsigned char c) {
    hash_ ^= c;
    hash_ *= 0x100000001b3ULL;
  }
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// The words "qwin" and "names" mark where one section ends and the next begins, so a string that
// moves from Gateways to QWIN changes the result. Order counts too: the same gateways listed in
// another order give another version. Of a name's entry only Tunnel and Hosted take part, so a
// change to anything else in it leaves the version alone.
std::string listVersion(const zone::Zone& zone) {
  Fingerprint print;
  for (const auto& gateway : zone.Gateways) print.add(gateway);
  print.add("qwin");
  for (const auto& key : zone.QWIN) print.add(key);
  print.add("names");
  for (const auto& [name, entry] : zone.Names) {
    print.add(name);
    print.add(entry.Tunnel);
    print.add(entry.Hosted ? "1" : "0");
  }
  return print.hex();
}

// An unset time becomes a JSON null rather than a missing key, so a reader finds the same keys in
// every answer.
boost::json::value timeOrNull(const std::optional<WallTime>& time) {
  if (!time) return nullptr;
  return epochMillis(*time);
}

// The two comment lines Prometheus reads before a metric's samples.
void describe(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void counter(std::string& out, std::string_view name, std::string_view help) { describe(out, name, help, "counter"); }

void gauge(std::string& out, std::string_view name, std::string_view help) { describe(out, name, help, "gauge"); }

// The labels come ready with their braces, or empty: name x, labels {result="ok"} and value 3 give
// the line x{result="ok"} 3. Nothing is escaped here, so a caller must pass label values that need
// no escaping.
void sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value) {
  out += name;
  out += labels;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

}  // namespace

std::string_view phaseName(State::Phase phase) {
  switch (phase) {
    case State::Phase::starting: return "starting";
    case State::Phase::fetching: return "fetching";
    case State::Phase::waiting: return "waiting";
    case State::Phase::serving: return "serving";
  }
  // The switch has no default, so a compiler can warn when a new enumerator lacks its name; this
  // line answers only for a value outside the enumeration.
  return "starting";
}

std::string_view slotPhaseName(State::SlotPhase phase) {
  switch (phase) {
    case State::SlotPhase::dialling: return "dialling";
    case State::SlotPhase::handshaking: return "handshaking";
    case State::SlotPhase::admitting: return "admitting";
    case State::SlotPhase::live: return "live";
    case State::SlotPhase::backingOff: return "backing-off";
    case State::SlotPhase::refused: return "refused";
    case State::SlotPhase::pausing: return "pausing";
    case State::SlotPhase::stopped: return "stopped";
  }
  return "stopped";
}

std::string_view reasonName(WaitReason reason) {
  switch (reason) {
    case WaitReason::notOnTheWeb: return "not-on-the-web";
    case WaitReason::anotherKey: return "another-key";
    case WaitReason::noGateway: return "no-gateway";
    case WaitReason::listUnreadable: return "list-unreadable";
  }
  return "list-unreadable";
}

std::int64_t epochMillis(WallTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// now_ is declared before phaseSince_ and so is initialised first. The second initialiser calls
// the member, since the parameter has been moved from by then; changing the declaration order
// would break this.
State::State(std::function<WallTime()> now) : now_(std::move(now)), phaseSince_(now_()) {}

// Gives null for an index beyond the current cycle's slots, which callers take as "count it, but
// show no slot". The pointer holds only until slots_ is rebuilt.
State::Slot* State::slot(std::size_t index) { return index < slots_.size() ? &slots_[index] : nullptr; }

WallTime State::later(Duration span) const {
  return now_() + std::chrono::duration_cast<WallClock::duration>(span);
}

// A fetch during a serving cycle raises only the flag: the phase and its start time stay, so the
// page goes on showing how long the program has been serving.
void State::listFetching() {
  fetching_ = true;
  if (phase_ != Phase::serving) {
    phase_ = Phase::fetching;
    phaseSince_ = now_();
  }
}

// Records the outcome but leaves the phase alone; waiting() or cycleStarted() tells what came of
// it. The planned check is cleared because it has just taken place, and stays unset until one of
// those two or nextListCheck() plans another.
void State::listFetched(const Result<zone::Zone>& fetched) {
  fetching_ = false;
  nextFetch_.reset();
  Fetch fetch;
  fetch.at = now_();
  fetch.ok = fetched.has_value();
  if (fetched) {
    fetch.version = listVersion(*fetched);
    fetch.gateways = fetched->Gateways.size();
    ++totals_.listFetchesOk;
  } else {
    fetch.error = fetched.error().message();
    ++totals_.listFetchesError;
  }
  lastFetch_ = std::move(fetch);
}

void State::waiting(std::string_view line, WaitReason reason, Duration nextCheck) {
  phase_ = Phase::waiting;
  phaseSince_ = now_();
  waitingLine_ = line;
  waitingReason_ = reason;
  nextFetch_ = later(nextCheck);
}

// Slots are laid out gateway by gateway, so connection c of gateway g has index g * connections +
// c. With two gateways and two connections, slots 0 and 1 belong to the first gateway, 2 and 3 to
// the second. The slot events must number connections the same way, or the page shows them under
// the wrong gateway. Rebuilding the list also drops the previous cycle's errors, refusals and
// per-slot counts.
void State::cycleStarted(const zone::Zone& zone, int connections, Duration listInterval) {
  phase_ = Phase::serving;
  phaseSince_ = now_();
  servingSince_ = phaseSince_;
  waitingLine_.clear();
  nextFetch_ = later(listInterval);
  ++totals_.cycles;
  slots_.clear();
  for (const auto& gateway : zone.Gateways) {
    for (int c = 0; c < connections; ++c) {
      Slot each;
      each.gateway = gateway;
      each.since = phaseSince_;
      slots_.push_back(std::move(each));
    }
  }
}

void State::cycleEnded() {
  // The supervisor looks at the list again at once.
  phase_ = Phase::fetching;
  phaseSince_ = now_();
  servingSince_.reset();
  nextFetch_.reset();
  for (auto& each : slots_) {
    // A refused slot keeps its phase and the time of its refusal, so the page can still show it
    // after the cycle is over.
    if (each.phase == SlotPhase::refused) continue;
    each.phase = SlotPhase::stopped;
    each.since = phaseSince_;
    each.until.reset();
  }
  // Set outright, without waiting for each live slot to report its end. A slotEnded() that comes
  // afterwards finds zero and leaves it there.
  live_ = 0;
}

void State::nextListCheck(Duration in) { nextFetch_ = later(in); }

// The total grows even when the index names no slot. The last error is left in place, so it stays
// visible while the next attempt runs.
void State::slotDialling(std::size_t index) {
  ++totals_.connectAttempts;
  if (auto* s = slot(index)) {
    ++s->attempts;
    s->phase = SlotPhase::dialling;
    s->since = now_();
    s->until.reset();
  }
}

void State::slotStep(std::size_t index, ConnectStep step) {
  if (auto* s = slot(index)) {
    s->phase = step == ConnectStep::handshaking ? SlotPhase::handshaking : SlotPhase::admitting;
    s->since = now_();
  }
}

// Each call raises the live count, so it needs one matching slotEnded(), unless cycleEnded() sets
// the count to zero first.
void State::slotLive(std::size_t index) {
  ++live_;
  if (auto* s = slot(index)) {
    s->phase = SlotPhase::live;
    s->since = now_();
  }
}

void State::slotFailed(std::size_t index, const Error& error, Duration backoff) {
  ++totals_.connectFailures;
  if (auto* s = slot(index)) {
    ++s->failures;
    s->phase = SlotPhase::backingOff;
    s->since = now_();
    // The end of the back-off, for the page to count down to; the next slotDialling() clears it.
    s->until = later(backoff);
    s->lastError = error.message();
    s->lastErrorAt = s->since;
  }
}

void State::slotRefused(std::size_t index, std::string_view reason) {
  ++totals_.refusals;
  if (auto* s = slot(index)) {
    s->phase = SlotPhase::refused;
    s->since = now_();
    s->until.reset();
    // Kept until the next cycle rebuilds the slots, as no other event clears it.
    s->refusal = reason;
  }
}

void State::slotEnded(std::size_t index, bool dropped) {
  // The guard keeps the count from going below zero when cycleEnded() has already reset it.
  if (live_ > 0) --live_;
  if (dropped) ++totals_.drops;
  if (auto* s = slot(index)) {
    s->phase = SlotPhase::pausing;
    s->since = now_();
  }
}

void State::visited(const VisitFigures& figures) {
  const int statusClass = figures.status / 100;
  // Status 404 gives class 4 and index 3. A status outside 100 to 599, such as the default 0,
  // counts in no class, though its bytes and its place in the chart are still recorded.
  if (statusClass >= 1 && statusClass <= 5) ++totals_.requests[static_cast<std::size_t>(statusClass - 1)];
  totals_.bytesIn += figures.bytesIn;
  totals_.bytesOut += figures.bytesOut;
  const auto second = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  auto& bucket = chart_[static_cast<std::size_t>(second) % kChartSeconds];
  // Seconds 1000 and 1300 share bucket 100. When the stamp differs, the bucket holds an older
  // second's figures and starts again from zero, so no timer has to clear the ring.
  if (bucket.second != second) bucket = Bucket{.second = second};
  ++bucket.requests;
  bucket.micros += static_cast<std::uint64_t>(figures.took.count());
}

boost::json::object State::status() const {
  namespace json = boost::json;
  // Read once, so that "now" and the chart's last second belong to the same instant.
  const WallTime now = now_();
  json::object out;
  out["now"] = epochMillis(now);
  out["phase"] = phaseName(phase_);
  out["since"] = epochMillis(phaseSince_);
  if (phase_ == Phase::waiting) {
    json::object waiting{{"line", waitingLine_}, {"reason", reasonName(waitingReason_)}};
    // The fetch's error is added only if the list is what the program waits for and the last fetch
    // did fail.
    if (waitingReason_ == WaitReason::listUnreadable && lastFetch_ && !lastFetch_->ok) {
      waiting["error"] = lastFetch_->error;
    }
    out["waiting"] = std::move(waiting);
  } else {
    out["waiting"] = nullptr;
  }
  out["servingSince"] = timeOrNull(servingSince_);

  json::object list;
  if (lastFetch_) {
    json::object last{{"at", epochMillis(lastFetch_->at)}, {"ok", lastFetch_->ok}};
    if (lastFetch_->ok) {
      last["version"] = lastFetch_->version;
      last["gateways"] = lastFetch_->gateways;
    } else {
      last["error"] = lastFetch_->error;
    }
    list["lastFetch"] = std::move(last);
  } else {
    list["lastFetch"] = nullptr;
  }
  list["fetching"] = fetching_;
  list["nextFetch"] = timeOrNull(nextFetch_);
  out["list"] = std::move(list);

  json::array slots;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    json::object each{{"slot", i},
                      {"gateway", s.gateway},
                      {"state", slotPhaseName(s.phase)},
                      {"since", epochMillis(s.since)},
                      {"until", timeOrNull(s.until)},
                      {"lastError", s.lastError.empty() ? json::value(nullptr) : json::value(s.lastError)},
                      {"lastErrorAt", timeOrNull(s.lastErrorAt)},
                      {"refusal", s.refusal.empty() ? json::value(nullptr) : json::value(s.refusal)},
                      {"attempts", s.attempts},
                      {"failures", s.failures}};
    slots.push_back(std::move(each));
  }
  out["slots"] = std::move(slots);

  json::object requests;
  for (std::size_t c = 0; c < totals_.requests.size(); ++c) {
    requests[std::to_string(c + 1) + "xx"] = totals_.requests[c];
  }
  out["totals"] = json::object{{"live", live_},
                               {"cycles", totals_.cycles},
                               {"requests", std::move(requests)},
                               {"bytesIn", totals_.bytesIn},
                               {"bytesOut", totals_.bytesOut},
                               {"drops", totals_.drops},
                               {"connectAttempts", totals_.connectAttempts},
                               {"connectFailures", totals_.connectFailures},
                               {"refusals", totals_.refusals},
                               {"listFetchesOk", totals_.listFetchesOk},
                               {"listFetchesError", totals_.listFetchesError}};

  // Oldest second first, the current one last; a second nobody visited in counts zero.
  const auto current = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json::array perSecond;
  json::array answerMs;
  // Covers exactly kChartSeconds entries: with 1000 as the current second, 701 to 1000.
  for (std::int64_t second = current - static_cast<std::int64_t>(kChartSeconds) + 1; second <= current; ++second) {
    const Bucket& bucket = chart_[static_cast<std::size_t>(second) % kChartSeconds];
    // The stamp must match, since a bucket is renewed only by a visit. If nobody came in second
    // 1000, its bucket may still hold the figures of second 700.
    const bool counted = bucket.second == second && bucket.requests > 0;
    perSecond.push_back(counted ? bucket.requests : 0);
    // The mean in milliseconds: three requests taking 4500 microseconds together give 1.5.
    answerMs.push_back(counted ? static_cast<double>(bucket.micros) / 1000.0 / static_cast<double>(bucket.requests)
                               : 0.0);
  }
  out["chart"] = json::object{{"end", current * 1000},
                              {"requests", std::move(perSecond)},
                              {"answerMs", std::move(answerMs)}};
  return out;
}

// The counters come from totals_, which no cycle resets, so they fall only when the program
// restarts, as Prometheus expects of a counter. Samples with a zero value are written too, so each
// series exists from the first scrape.
std::string State::metrics() const {
  std::string out;
  gauge(out, "quillmere_tunnel_live_connections", "Tunnel connections being served.");
  sample(out, "quillmere_tunnel_live_connections", "", static_cast<std::uint64_t>(live_));
  gauge(out, "quillmere_tunnel_serving", "1 while a serving cycle runs, else 0.");
  sample(out, "quillmere_tunnel_serving", "", phase_ == Phase::serving ? 1 : 0);
  counter(out, "quillmere_tunnel_requests_total", "Requests answered, by status class.");
  for (std::size_t c = 0; c < totals_.requests.size(); ++c) {
    sample(out, "quillmere_tunnel_requests_total", "{code=\"" + std::to_string(c + 1) + "xx\"}",
           totals_.requests[c]);
  }
  counter(out, "quillmere_tunnel_connect_attempts_total", "Tunnel connections tried.");
  sample(out, "quillmere_tunnel_connect_attempts_total", "", totals_.connectAttempts);
  counter(out, "quillmere_tunnel_connect_failures_total", "Tunnel connections that failed before admission.");
  sample(out, "quillmere_tunnel_connect_failures_total", "", totals_.connectFailures);
  counter(out, "quillmere_tunnel_refusals_total", "Refusals by a gateway.");
  sample(out, "quillmere_tunnel_refusals_total", "", totals_.refusals);
  counter(out, "quillmere_tunnel_list_fetches_total", "Fetches of the domain list, by outcome.");
  sample(out, "quillmere_tunnel_list_fetches_total", "{result=\"ok\"}", totals_.listFetchesOk);
  sample(out, "quillmere_tunnel_list_fetches_total", "{result=\"error\"}", totals_.listFetchesError);
  counter(out, "quillmere_tunnel_cycles_total", "Serving cycles started.");
  sample(out, "quillmere_tunnel_cycles_total", "", totals_.cycles);
  counter(out, "quillmere_tunnel_bytes_total", "Body bytes of requests (in) and answers (out).");
  sample(out, "quillmere_tunnel_bytes_total", "{direction=\"in\"}", totals_.bytesIn);
  sample(out, "quillmere_tunnel_bytes_total", "{direction=\"out\"}", totals_.bytesOut);
  counter(out, "quillmere_tunnel_connection_drops_total", "Live tunnel connections that ended while serving.");
  sample(out, "quillmere_tunnel_connection_drops_total", "", totals_.drops);
  return out;
}

}  // namespace quill::monitor
