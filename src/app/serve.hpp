#pragma once

#include "app/cycle_deps.hpp"
#include "app/live_count.hpp"
#include "base/asio.hpp"
#include "base/cancel_context.hpp"
#include "base/ed25519.hpp"
#include "http/handler.hpp"
#include "zone/zone.hpp"

#include <filesystem>
#include <string>

namespace quill::app {

// One serving cycle: `connections` keep loops per entry of `zone.Gateways` and one list watcher, under a
// child context of `runContext`. Returns once all of them have ended, which happens only through
// cancellation: the watcher saw the list change, a gateway refused this computer, or `runContext` ended.
// `zone` names `keyText` as the domain's tunnel and holds at least one gateway and one gateway key. The caller
// keeps `siteKey` alive until the task completes.
Task<> serve(CancelContext::Ptr runContext, zone::Zone zone, std::string domain, const Ed25519Key& siteKey,
             int connections, std::string keyText, http::HandlerPtr handler, std::filesystem::path settingsFolder,
             LiveCount& liveCount, CycleDeps deps = realCycleDeps());

}  // namespace quill::app
