#include "app/run.hpp"

#include <optional>

#include "app/serve.hpp"
#include "base/defaults.hpp"
#include "base/log.hpp"
#include "zone/fetch_zone.hpp"

namespace quill::app {
namespace {

struct Waiting {
  std::string line;
  monitor::WaitReason reason;
};

// The status line that tells what keeps the list from being served, or nothing when it can be served.
std::optional<Waiting> waitingLine(const Result<zone::Zone>& fetched, const std::string& domain,
                                   const std::string& keyText) {
  using monitor::WaitReason;
  if (!fetched) {
    return Waiting{"Can't read the list of domains (" + fetched.error().message() + "). Trying again every 30 seconds.",
                   WaitReason::listUnreadable};
  }
  const auto entry = fetched->Names.find(domain);
  if (entry == fetched->Names.end()) {
    return Waiting{domain + " isn't on the Quillmere web. Register it at " + std::string(kRegistrySite) + " first.",
                   WaitReason::notOnTheWeb};
  }
  if (entry->second.Tunnel != keyText) {
    return Waiting{"Waiting for " + domain + " to be set to this computer. On the domain's page at " +
                       std::string(kRegistrySite) +
                       ", under\n\"Your own computer\", paste the key above. This starts by itself once it's done.",
                   WaitReason::anotherKey};
  }
  if (fetched->QWIN.empty() || fetched->Gateways.empty()) {
    return Waiting{"The list of domains names no gateway. Trying again soon.", WaitReason::noGateway};
  }
  return std::nullopt;
}

}  // namespace

Task<> supervise(CancelContext::Ptr context, std::string domain, std::string keyText, Supervision supervision) {
  LiveCount liveCount{0};
  Say say(supervision.print);
  monitor::Events* const events = supervision.events;
  while (!context->cancelled()) {
    if (events) events->listFetching();
    // A fetch in progress is not cut short by Ctrl+C; its outcome is still told or served.
    const auto fetched = co_await supervision.fetch();
    if (events) events->listFetched(fetched);
    if (auto waiting = waitingLine(fetched, domain, keyText)) {
      say(waiting->line);
      if (events) events->waiting(waiting->line, waiting->reason, supervision.pause);
      co_await wait(context, supervision.pause);
      continue;
    }
    // After a cycle the first status line is told even if it repeats the one told before the cycle.
    say.forget();
    co_await supervision.serve(*fetched, liveCount);
  }
}

Task<> run(CancelContext::Ptr context, std::string domain, Ed25519Key siteKey, std::string keyText,
           http::HandlerPtr handler, std::filesystem::path settingsFolder, int connections,
           monitor::Events* events) {
  Supervision supervision;
  supervision.fetch = [executor = context->executor(), settingsFolder,
                       settings = zone::ZoneSettings::fromEnvironment()] {
    return zone::fetchZone(executor, settingsFolder, settings);
  };
  // The key stays in this frame, which outlives every cycle: the cycles borrow it rather than copy it.
  supervision.serve = [context, domain, &siteKey, connections, keyText, handler, settingsFolder, events](
                          zone::Zone zone, LiveCount& liveCount) {
    CycleDeps deps = realCycleDeps();
    deps.events = events;
    return serve(context, std::move(zone), domain, siteKey, connections, keyText, handler, settingsFolder, liveCount,
                 std::move(deps));
  };
  supervision.print = printLine;
  supervision.events = events;
  co_await supervise(context, domain, keyText, std::move(supervision));
}

}  // namespace quill::app
