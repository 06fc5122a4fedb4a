#include "app/keep.hpp"

#include "app/keep_backoff.hpp"
#include "app/status_lines.hpp"
#include "base/log.hpp"
#include "base/signal.hpp"

namespace quill::app {
namespace {

// The closer task of one live connection: if the cycle is cancelled before serving ended, it closes the
// stream, which makes the HTTP/2 server on it return.
Task<> closeOnCancel(CancelContext::Ptr cycle, Signal& served, ByteStream& stream) {
  co_await (served.wait() || cycle->done());
  if (!served.fired()) stream.close();
}

Task<> serveUntilEnded(const Cycle& cycle, Signal& served, ByteStream& stream, const http::HandlerPtr& handler) {
  co_await cycle.deps.serveHttp2(stream, handler);
  served.fire();
  stream.close();
}

// Serves one admitted connection; returns once both the server and the closer task have ended.
Task<> serveConnection(const Cycle& cycle, ByteStream& stream, const http::HandlerPtr& handler) {
  Signal served(co_await asio::this_coro::executor);
  co_await (serveUntilEnded(cycle, served, stream, handler) && closeOnCancel(cycle.context, served, stream));
}

}  // namespace

Task<> keep(std::shared_ptr<const Cycle> cycle, std::string gateway, std::size_t slot) {
  const CycleDeps& deps = cycle->deps;
  monitor::Events* const events = deps.events;
  // Without the monitor every connection serves the cycle's handler itself.
  const http::HandlerPtr handler = events ? events->slotHandler(slot, cycle->handler) : cycle->handler;
  std::function<void(monitor::ConnectStep)> steps;
  if (events) steps = [events, slot](monitor::ConnectStep step) { events->slotStep(slot, step); };
  KeepBackoff backoff(deps.timings.firstBackoff, deps.timings.maxBackoff);
  while (!cycle->context->cancelled()) {
    if (events) events->slotDialling(slot);
    auto connected = co_await deps.connect(cycle->zone, gateway, cycle->domain, cycle->siteKey, steps);
    if (!connected) {
      if (connected.error().is(ErrorKind::refused)) {
        if (events) events->slotRefused(slot, connected.error().message());
        if (!cycle->context->cancelled()) printLine(refusalLine(connected.error().message()));
        cycle->context->cancel();
        co_return;
      }
      // Connection failures are retried silently; the user only sees that no live line comes.
      const auto pause = backoff.afterFailure();
      if (events) events->slotFailed(slot, connected.error(), pause);
      co_await deps.pause(cycle->context, pause);
      continue;
    }
    backoff.reset();
    const std::unique_ptr<ByteStream> stream = std::move(*connected);
    if (events) events->slotLive(slot);
    countServed(cycle->liveCount, cycle->domain);
    co_await serveConnection(*cycle, *stream, handler);
    if (events) events->slotEnded(slot, !cycle->context->cancelled());
    countEnded(cycle->liveCount, *cycle->context);
    co_await deps.pause(cycle->context, deps.timings.afterServing);
  }
}

}  // namespace quill::app
