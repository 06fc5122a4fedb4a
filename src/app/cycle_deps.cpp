#include "app/cycle_deps.hpp"

#include "app/connect.hpp"
#include "app/list_interval.hpp"
#include "http2/server.hpp"

namespace quill::app {
namespace {

Task<Result<std::unique_ptr<ByteStream>>> connectStream(const zone::Zone& zone, const std::string& gateway,
                                                        const std::string& domain, const Ed25519Key& siteKey,
                                                        const ConnectSteps& steps) {
  auto admitted = co_await connect(zone, gateway, domain, siteKey, {}, steps);
  if (!admitted) co_return admitted.error();
  co_return std::unique_ptr<ByteStream>(std::move(*admitted));
}

// The settings travel by value into the task, so it owns everything it reads while suspended.
Task<Result<zone::Zone>> fetchWithSettings(std::filesystem::path settingsFolder, zone::ZoneSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await zone::fetchZone(executor, std::move(settingsFolder), settings);
}

}  // namespace

CycleDeps realCycleDeps(zone::ZoneSettings zoneSettings) {
  CycleDeps deps;
  deps.connect = connectStream;
  // The closure keeps its own settings and hands each task a copy, so it can be called again for
  // later fetches.
  deps.fetchZone = [settings = std::move(zoneSettings)](const std::filesystem::path& settingsFolder) {
    return fetchWithSettings(settingsFolder, settings);
  };
  deps.serveHttp2 = [](ByteStream& stream, http::HandlerPtr handler) {
    return http2::serve(stream, std::move(handler));
  };
  deps.pause = [](const CancelContext::Ptr& context, std::chrono::steady_clock::duration span) {
    return wait(context, span);
  };
  deps.timings.listInterval = configuredListInterval();
  return deps;
}

}  // namespace quill::app
