/*
 * Runs one serving cycle as a group of coroutines that share one Cycle object and a child cancel
 * context. The operations are first collected unstarted, the keep loops for each gateway and then
 * the list watcher, and awaited together. Control returns here only when the last has ended; their
 * exceptions are then logged rather than passed to the caller.
 */
#include "app/serve.hpp"

#include "app/cycle.hpp"
#include "app/keep.hpp"
#include "app/list_watcher.hpp"
#include "base/log.hpp"

#include <boost/asio/experimental/parallel_group.hpp>

#include <exception>
#include <vector>

namespace quill::app {
namespace {

// Cancels the cycle context however `serve` leaves, so no task of the cycle can outlast it unnoticed.
class CancelOnExit {
 public:
  explicit CancelOnExit(CancelContext::Ptr context) : context_(std::move(context)) {}
  ~CancelOnExit() { context_->cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  CancelContext::Ptr context_;
};

void logFailure(const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logLine(std::string("serving cycle task failed: ") + e.what());
  } catch (...) {
    logLine("serving cycle task failed");
  }
}

}  // namespace

Task<> serve(CancelContext::Ptr runContext, zone::Zone zone, std::string domain, const Ed25519Key& siteKey,
             int connections, std::string keyText, http::HandlerPtr handler, std::filesystem::path settingsFolder,
             LiveCount& liveCount, CycleDeps deps) {
  auto context = runContext->child();
  const CancelOnExit cancelOnExit(context);
  // The parameters moved here must not be read afterwards, so the code below goes through `cycle`.
  const auto cycle = std::make_shared<const Cycle>(Cycle{context, std::move(zone), std::move(domain),
                                                         siteKey, std::move(keyText), std::move(handler),
                                                         std::move(settingsFolder), liveCount, std::move(deps)});

  auto executor = co_await asio::this_coro::executor;
  monitor::Events* const events = cycle->deps.events;
  if (events) events->cycleStarted(cycle->zone, connections, cycle->deps.timings.listInterval);
  using Spawned = decltype(asio::co_spawn(executor, keep(cycle, {}), asio::deferred));
  std::vector<Spawned> tasks;
  std::size_t slot = 0;
  for (const auto& gateway : cycle->zone.Gateways) {
    for (int c = 0; c < connections; ++c) {
      // Slots run on across gateways: two gateways with two connections each get 0, 1 and 2, 3.
      // With asio::deferred nothing runs until the group is awaited.
      tasks.push_back(asio::co_spawn(executor, keep(cycle, gateway, slot++), asio::deferred));
    }
  }
  tasks.push_back(asio::co_spawn(executor, watchList(cycle), asio::deferred));

  // With wait_for_all, a task that throws does not cancel the others.
  auto [order, failures] = co_await asio::experimental::make_parallel_group(std::move(tasks))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& failure : failures) logFailure(failure);
  if (events) events->cycleEnded();
}

}  // namespace quill::app
