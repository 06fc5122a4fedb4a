#pragma once

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace quill::test {

// The gateway's HTTP/2 client on one of the program's tunnel connections, taken through the stand-in's pipe port
// (serve?mode=pipe). Blocking, each exchange within a time limit: for tests that watch a connection keep
// answering while something else goes on.
class TunnelProbe {
 public:
  // Connects and sends the client preface and SETTINGS; `authority` is the domain the requests name.
  TunnelProbe(std::uint16_t pipePort, std::string authority);
  ~TunnelProbe();
  TunnelProbe(const TunnelProbe&) = delete;
  TunnelProbe& operator=(const TunnelProbe&) = delete;

  bool connected() const noexcept { return fd_ >= 0 && session_ != nullptr; }
  // Sends `requests` GETs of `path` and one PING together, then reads until every answer has ended with status
  // 200 and the PING is acknowledged; fails, saying what was missing, when `limit` passes first.
  testing::AssertionResult exchange(const std::string& path, int requests, std::chrono::milliseconds limit);
  // Requests answered with status 200 so far.
  int answered() const noexcept { return answered_; }

 private:
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* self);
  static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t errorCode, void* self);
  // Sends what the session has queued; false if the socket failed or `deadline` passed.
  bool flush(std::chrono::steady_clock::time_point deadline);

  std::string authority_;
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  int pending_ = 0;        // streams of this exchange not yet closed
  int okay_ = 0;           // streams of this exchange that saw status 200
  int pingsAcked_ = 0;
  int answered_ = 0;
  bool broken_ = false;
};

}  // namespace quill::test
