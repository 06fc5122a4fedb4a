#pragma once

#include <string>
#include <string_view>

namespace quill::httpclient {

// The outgoing proxy for a request to `url`, from HTTPS_PROXY or HTTP_PROXY (upper case first, then lower
// case) by the URL's scheme, unless NO_PROXY (either case) exempts the host; loopback addresses and
// "localhost" never use one. Empty when the request goes direct. libcurl alone ignores upper-case HTTP_PROXY
// and would proxy loopback, so the choice is made here and handed to curl explicitly.
std::string proxyFromEnvironment(std::string_view url);

// The same choice for explicit values, for tests.
std::string chooseProxy(std::string_view url, std::string_view httpProxy, std::string_view httpsProxy,
                        std::string_view noProxy);

}  // namespace quill::httpclient
