#pragma once

#include "base/error.hpp"
#include "httpclient/transfer.hpp"
#include "support/proxy_run.hpp"

#include <array>
#include <memory>
#include <string>

namespace quill::httpclient {

// One GET on `multi`, its body read to the end: the status, or the exchange's error.
inline Task<Result<int>> fetchStatus(std::shared_ptr<CurlMulti> multi, std::string url) {
  auto transfer = Transfer::create(std::move(multi));
  curl_easy_setopt(transfer->easy(), CURLOPT_URL, url.c_str());
  if (auto started = transfer->start(); !started) co_return started.error();
  std::array<std::uint8_t, 4096> piece;
  for (;;) {
    auto count = co_await transfer->readBody(piece);
    if (!count) co_return count.error();
    if (*count == 0) break;
  }
  auto head = transfer->lastFinalHead();
  if (!head) co_return Error("no answer");
  co_return head->status;
}

}  // namespace quill::httpclient
