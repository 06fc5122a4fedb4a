#pragma once

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "httpclient/curl_multi.hpp"
#include "httpclient/response_head.hpp"
#include "httpclient/wakeup.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quill::httpclient {

// How much of each body direction a transfer holds in memory.
struct Buffering {
  std::size_t body = 128 * 1024;    // answer bytes held before curl is paused
  std::size_t upload = 128 * 1024;  // request bytes held before the caller waits
};

// One HTTP exchange on a curl easy handle, streamed both ways with back-pressure: the answer's body is
// held up to a bound and curl is paused beyond it; the request body is taken from the caller only as fast
// as curl sends it. The caller sets curl's request options on `easy()`, then `start`s it.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  static std::shared_ptr<Transfer> create(std::shared_ptr<CurlMulti> multi, Buffering buffering = {});
  ~Transfer();

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const noexcept { return easy_; }

  // Request header lines as curl takes them ("Name: value"; "Name;" sends an empty value; "Name:"
  // suppresses one curl would add on its own).
  void setHeaderLines(const std::vector<std::string>& lines);
  // A request body written through writeBody/endBody; without a length it is sent chunked.
  void streamRequestBody(std::optional<std::uint64_t> length);
  // Fails the exchange when the final answer's status line has not come this long after the request
  // (its body included) was sent. curl has no such limit of its own.
  void limitResponseHeaderWait(std::chrono::steady_clock::duration limit);

  Result<void> start();

  // The next header block: informational ones first, then the final one.
  Task<Result<ResponseHead>> readHead();
  // Answer body bytes into `into`: a count, 0 at the end, or the error that ended the exchange.
  Task<Result<std::size_t>> readBody(std::span<std::uint8_t> into);
  // The last final header block seen so far (after followed redirects, the last answer's), for callers
  // that read the body without reading the heads.
  std::optional<ResponseHead> lastFinalHead() const;
  // The answer's trailers, complete once readBody has returned 0.
  http::Headers trailers() const { return parser_.trailers(); }

  // Hands request body bytes to curl, waiting while the ones before are unsent beyond the bound. After the
  // exchange ended the bytes are dropped and its error, if any, returned.
  Task<Result<void>> writeBody(ByteView bytes);
  void endBody();

  // Ends the exchange now with `error` (the caller's own reason), closing its connection.
  void cancel(Error error);
  bool running() const noexcept { return running_; }

  // CurlMulti's report that curl finished the exchange.
  void finish(CURLcode code);

  Transfer(std::shared_ptr<CurlMulti> multi, Buffering buffering);

 private:
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onRequestBody(char* into, std::size_t size, std::size_t count, void* self);
  static int onRequestStart(void* self, char*, char*, int, int);

  void requestSent();
  void resume(int pausedDirection);
  void stop(std::optional<Error> error);
  std::size_t bodyBuffered() const noexcept { return body_.size() - bodyRead_; }
  std::size_t uploadBuffered() const noexcept { return upload_.size() - uploadSent_; }

  std::shared_ptr<CurlMulti> multi_;
  Buffering buffering_;
  CURL* easy_ = nullptr;
  std::string headerText_;               // the request's header lines, each ended by a NUL
  std::vector<curl_slist> headerLines_;  // curl's list over them
  char errorText_[CURL_ERROR_SIZE] = {};

  bool running_ = false;
  bool ended_ = false;
  std::optional<Error> error_;  // why it ended, when it ended badly

  ResponseHeadParser parser_;
  std::vector<ResponseHead> heads_;
  std::size_t headsRead_ = 0;
  Bytes body_;
  std::size_t bodyRead_ = 0;
  bool receivePaused_ = false;
  Wakeup readerWakeup_;

  bool uploading_ = false;
  std::optional<std::uint64_t> uploadLength_;
  std::uint64_t uploadTotal_ = 0;  // bytes handed to curl so far
  Bytes upload_;
  std::size_t uploadSent_ = 0;
  bool uploadEnded_ = false;
  bool sendPaused_ = false;
  Wakeup writerWakeup_;

  std::optional<std::chrono::steady_clock::duration> headerLimit_;
  asio::steady_timer headerTimer_;
};

// The error for a curl result code, with curl's detailed text when it gave one.
Error curlError(CURLcode code, const char* detail);

}  // namespace quill::httpclient
