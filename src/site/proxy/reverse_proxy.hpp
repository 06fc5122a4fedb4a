#pragma once

#include "base/asio.hpp"
#include "http/handler.hpp"
#include "site/proxy/settings.hpp"
#include "site/proxy/target_url.hpp"

#include <optional>

namespace quill::site {

// A reverse proxy to `target` (an http:// or https:// URL with a host). Its transport is chosen by the target
// unless `transport` names one (for tests; the Beast client only serves http:// targets reached directly).
http::HandlerPtr reverseProxy(asio::any_io_executor executor, TargetUrl target, ProxyLimits limits = {},
                              std::optional<ProxyTransportKind> transport = std::nullopt);

}  // namespace quill::site
